// The formats of trace statements: how they are read, and how they are checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vesk::fs::trace {

// A record must fit the smallest buffer even when its strings take the widest slots.
inline constexpr size_t kMaxSlotWords = 16;
inline constexpr size_t kMaxRecordWords = 121;
inline constexpr size_t kMaxArguments = 32;

// One "%..." of a format.
struct Conversion {
  enum class Kind : uint8_t { kPercent, kInteger, kPointer, kString, kUnsupported };

  Kind kind = Kind::kUnsupported;
  std::string_view options;  // Flags, width and precision.
  bool wide = false;         // Whether a size letter asks for 64 bits.
  char letter = '\0';
  size_t size = 0;  // Characters taken from the format, the "%" included.
};

// Reads the conversion that `text` starts with.
constexpr Conversion ParseConversion(std::string_view text) {
  size_t at = 1;
  const auto skip = [&](std::string_view set, size_t most) {
    const size_t from = at;
    while (at < text.size() && at - from < most && set.find(text[at]) != set.npos) ++at;
    return at > from;
  };
  Conversion conversion;
  skip("-+ #0", 5);
  skip("0123456789", 3);
  if (skip(".", 1)) skip("0123456789", 3);
  conversion.options = text.substr(1, at - 1);
  conversion.wide = !skip("h", 2) && skip("lzjt", 2);
  if (at < text.size()) conversion.letter = text[at];
  if (skip("diuxXoc", 1)) {
    conversion.kind = Conversion::Kind::kInteger;
  } else if (skip("p", 1)) {
    conversion.kind = Conversion::Kind::kPointer;
  } else if (skip("s", 1)) {
    conversion.kind = Conversion::Kind::kString;
  } else if (at == 1 && skip("%", 1)) {
    conversion.kind = Conversion::Kind::kPercent;
  }
  conversion.size = at;
  return conversion;
}

// The arguments that a format asks for.
struct Signature {
  bool valid = true;
  uint8_t count = 0;
  uint8_t strings = 0;
  uint32_t stringMask = 0;  // Bit i is set when argument i is a string.

  constexpr size_t integers() const { return count - strings; }
  constexpr bool IsString(size_t index) const { return (stringMask >> index) & 1; }
};

constexpr Signature SignatureOf(std::string_view format) {
  Signature signature;
  for (size_t at = 0; at < format.size();) {
    if (format[at] != '%') {
      ++at;
      continue;
    }
    const Conversion conversion = ParseConversion(format.substr(at));
    at += conversion.size;
    if (conversion.kind == Conversion::Kind::kPercent) continue;
    if (conversion.kind == Conversion::Kind::kUnsupported || signature.count == kMaxArguments) {
      return {.valid = false};
    }
    if (conversion.kind == Conversion::Kind::kString) {
      signature.stringMask |= uint32_t{1} << signature.count;
      ++signature.strings;
    }
    ++signature.count;
  }
  return signature;
}

template <typename T>
concept TextArgument = std::is_convertible_v<const T&, std::string_view>;
template <typename T>
concept PointerArgument = std::is_pointer_v<std::decay_t<T>> || std::is_null_pointer_v<T>;
template <typename T>
concept IntegerArgument = std::is_integral_v<T> || std::is_enum_v<T>;
template <typename T>
concept AtomicArgument = requires(const T& atomic) {
  { atomic.load() } -> IntegerArgument;
};

// One argument on its way into a record: a word, or the address of a text and its greatest length.
struct Argument {
  uint64_t word;
  size_t size;

  template <typename T>
  static Argument Of(const T& value) {
    if constexpr (IntegerArgument<T>) {
      return {static_cast<uint64_t>(value), 0};
    } else if constexpr (AtomicArgument<T>) {
      return Of(value.load());
    } else if constexpr (std::is_array_v<T>) {
      return {reinterpret_cast<uintptr_t>(+value), std::extent_v<T> ? std::extent_v<T> : SIZE_MAX};
    } else if constexpr (PointerArgument<T>) {
      return {reinterpret_cast<uintptr_t>(value), SIZE_MAX};
    } else {
      const std::string_view text = value;
      return {reinterpret_cast<uintptr_t>(text.empty() ? "" : text.data()), text.size()};
    }
  }
};

// Not constexpr, so that reaching one of them stops the compiler with its name in the message.
void TraceFormatHasAnUnsupportedConversion();
void TraceFormatWantsAnotherNumberOfArguments();
void TraceFormatWantsAnArgumentOfAnotherType();
void TraceRecordWouldBeTooLarge();

// A format literal that is known to fit arguments of the types `Args`.
template <typename... Args>
struct CheckedFormat {
  consteval CheckedFormat(const char* format)  // NOLINT(google-explicit-constructor)
      : text(format), signature(SignatureOf(format)) {
    if (!signature.valid) TraceFormatHasAnUnsupportedConversion();
    if (signature.count != sizeof...(Args)) TraceFormatWantsAnotherNumberOfArguments();
    [[maybe_unused]] size_t index = 0;
    if (!(Fits<Args>(signature.IsString(index++)) && ...)) {
      TraceFormatWantsAnArgumentOfAnotherType();
    }
    if (signature.strings * kMaxSlotWords + signature.integers() > kMaxRecordWords) {
      TraceRecordWouldBeTooLarge();
    }
  }

  template <typename T>
  static consteval bool Fits(bool asString) {
    return asString ? TextArgument<T>
                    : IntegerArgument<T> || AtomicArgument<T> || PointerArgument<T>;
  }

  const char* text;
  Signature signature;
};

}  // namespace vesk::fs::trace
