#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include "trace/trace.h"
#include "trace_fixture.h"

namespace vesk::fs::test {
namespace {

using testing::ElementsAre;

// A decoder of saved images that knows the record format and nothing of the library: record types
// 0 to 23, string slots of `slotSize` bytes ahead of 64-bit integer words.
class ImageDecoder {
 public:
  explicit ImageDecoder(size_t slotSize) : slotSize_(slotSize) {}

  // The message of each record, or "type N?" for one that the format does not describe. The format
  // texts are those of this process.
  std::vector<std::string> Messages(std::string_view image) const {
    std::vector<std::string> messages;
    for (size_t offset = 0; offset + kHeaderSize <= image.size();) {
      const std::string_view record = image.substr(offset);
      const auto length = static_cast<uint8_t>(record[2]);
      const auto type = static_cast<uint8_t>(record[3]);
      const auto format = reinterpret_cast<const char*>(Load<uint64_t>(record, 40));
      const std::optional<std::vector<Value>> arguments =
          Arguments(type, length, record.substr(kHeaderSize, length * kWordSize));
      if (!arguments) {
        messages.push_back("type " + std::to_string(type) + "?");
      } else {
        messages.push_back(type == 0 ? format : Format(format, *arguments));
      }
      const auto next = Load<uint32_t>(record, 8);
      if (next <= offset) break;
      offset = next;
    }
    return messages;
  }

 private:
  static constexpr size_t kHeaderSize = 48;
  static constexpr size_t kWordSize = 8;
  static constexpr size_t kMostIntegers = 16;

  using Value = std::variant<std::string, uint64_t>;

  template <typename T>
  static T Load(std::string_view bytes, size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
  }

  // What a type holds: its string slots, and the least and most integers after or before them.
  struct Shape {
    uint8_t type;
    size_t strings;
    bool integersFirst;
    size_t minIntegers;
    size_t maxIntegers;
  };
  static constexpr Shape kShapes[] = {
      {17, 1, false, 0, 16}, {18, 2, false, 0, 16}, {19, 4, false, 0, 0}, {20, 3, false, 0, 0},
      {21, 1, true, 1, 16},  {22, 2, true, 1, 16},  {23, 1, false, 0, 0},
  };

  // In the order in which the format's conversions take them.
  std::optional<std::vector<Value>> Arguments(uint8_t type, size_t length,
                                              std::string_view words) const {
    Shape shape = {type, 0, false, type, type};
    if (type > kMostIntegers) {
      const auto* found = std::ranges::find(kShapes, type, &Shape::type);
      if (found == std::end(kShapes)) return std::nullopt;
      shape = *found;
    }
    const size_t slot = type == 23 ? 4 * slotSize_ : slotSize_;
    const size_t strings = shape.strings;
    if (length * kWordSize < strings * slot) return std::nullopt;
    const size_t integers = length - strings * slot / kWordSize;
    if (integers < shape.minIntegers || integers > shape.maxIntegers) return std::nullopt;

    std::vector<Value> texts;
    std::vector<Value> numbers;
    for (size_t i = 0; i < strings; ++i) {
      const std::string_view text = words.substr(i * slot, slot);
      texts.emplace_back(std::string(text.substr(0, text.find('\0'))));
    }
    for (size_t i = 0; i < integers; ++i) {
      numbers.emplace_back(Load<uint64_t>(words, strings * slot + i * kWordSize));
    }
    if (shape.integersFirst) std::swap(texts, numbers);
    texts.insert(texts.end(), numbers.begin(), numbers.end());
    return texts;
  }

  static std::string Format(const char* format, const std::vector<Value>& arguments) {
    std::string out;
    size_t next = 0;
    for (const char* at = format; *at != '\0';) {
      if (*at != '%') {
        out += *at++;
        continue;
      }
      if (at[1] == '%') {
        out += '%';
        at += 2;
        continue;
      }
      const size_t size = std::strcspn(at + 1, "diouxXcsp") + 1;
      // The conversion up to its letter, without a length: each is printed at its widest below.
      std::string conversion(at, size);
      std::erase_if(conversion, [](char c) { return std::strchr("hlzjt", c) != nullptr; });
      const char letter = at[size];
      at += size + 1;
      if (next == arguments.size()) return out + "<too few arguments>";
      const Value& argument = arguments[next++];
      char piece[1024];
      if (letter == 's' && std::holds_alternative<std::string>(argument)) {
        std::snprintf(piece, sizeof(piece), (conversion + "s").c_str(),
                      std::get<std::string>(argument).c_str());
      } else if (letter != 's' && std::holds_alternative<uint64_t>(argument)) {
        std::snprintf(piece, sizeof(piece), (conversion + "ll" + letter).c_str(),
                      static_cast<long long>(std::get<uint64_t>(argument)));
      } else {
        return out + "<argument of another kind>";
      }
      out += piece;
    }
    return out;
  }

  size_t slotSize_;
};

using ImageTest = TraceFixture;

TEST_F(ImageTest, EveryRecordDecodesByTheFormatAloneAsTheLogShowsIt) {
  Start();
  const std::string long1(63, 'a');
  const std::string long2(63, 'b');
  TRACE(Client, Info, "no arguments");
  TRACE(Client, Info, "%s %d", "string first", 1);
  TRACE(Client, Info, "%d %s", 2, "integer first");
  TRACE(Client, Info, "%d %s %d", 1, "between", 3);
  TRACE(Client, Info, "%s=%d %s=%d", "a", 1, "b", 2);
  TRACE(Client, Info, "%d %d %s %s %d", 1, 2, "x", "y", 3);
  TRACE(Client, Info, "%s %s %s %d", "a", "b", "c", 4);
  TRACE(Client, Info, "%s%s%s%s %d", "a", "b", "c", "d", 5);
  TRACE(Client, Info, "%s %s %s %s %s", "a", "b", "c", "d", "e");
  TRACE(Client, Info, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8,
        9, 10, 11, 12, 13, 14, 15, 16, 17);
  TRACE(Client, Info, "%s %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", "s", 1, 2, 3, 4, 5,
        6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
  TRACE(Client, Info, "%s|%s|%s|%s|%s", long1, long2, long1, long2, long1);

  const std::vector<std::string> decoded = ImageDecoder(64).Messages(buffer().Image());
  const std::string longest = long1 + "|" + long2 + "|" + long1 + "|" + long2 + "|" + long1;
  EXPECT_THAT(decoded, ElementsAre("no arguments", "string first 1", "2 integer first",
                                   "1 between 3", "a=1 b=2", "1 2 x y 3", "a b c 4", "abcd 5",
                                   "a b c d e", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
                                   "s 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
                                   longest.substr(0, 4 * 63)));
  EXPECT_EQ(Dumped(), decoded);
}

}  // namespace
}  // namespace vesk::fs::test
