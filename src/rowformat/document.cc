// A document's slots, and the operations on whole trees.

#include "rowformat/document.h"

#include <algorithm>
#include <vector>

#include "rowformat/arena_objects.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kFirstSlots = 8;

// Scans linearly and passes over vacated slots, but the number returned counts them, so it indexes
// child_ directly.
template <typename Test>
int32_t FirstSlot(std::span<DocKeyValue* const> slots, Test test) {
  const auto found =
      std::ranges::find_if(slots, [&](const DocKeyValue* child) { return child && test(*child); });
  return found == slots.end() ? -1 : static_cast<int32_t>(found - slots.begin());
}

// Binary search by key in sorted slots that may have holes. With a, null, null, d, a search for d
// probes slot 2, moves on to 3 and finds it. A search for b sees d there, cuts high to 2, finds
// slot 1 empty up to high, cuts to 1, then passes a and gives -1.
int32_t SearchSorted(std::span<DocKeyValue* const> slots, StringRef key) {
  size_t low = 0;
  size_t high = slots.size();
  while (low < high) {
    const size_t middle = (low + high) / 2;
    // A vacated slot says nothing about its neighbours, so the next child answers for it.
    size_t probe = middle;
    while (probe < high && !slots[probe]) ++probe;
    // With no child left from middle up to high, the 1 sends the search to the lower half.
    const int order = probe < high ? slots[probe]->key().compare(key) : 1;
    if (order == 0) return static_cast<int32_t>(probe);
    if (order > 0) {
      // Cutting at middle rather than probe loses nothing, since the slots between them are
      // vacated.
      high = middle;
    } else {
      low = probe + 1;
    }
  }
  return -1;
}

bool HasRepeatedOrder(const Document& document) {
  std::vector<uint32_t> orders;
  for (const DocKeyValue* child : document.children()) orders.push_back(child->orderOfField());
  std::ranges::sort(orders);
  return std::ranges::adjacent_find(orders) != orders.end();
}

}  // namespace

Document* Document::Alloc(Arena* arena, bool isRoot, bool isArray) {
  return NewInArena<Document>(arena, arena, isRoot, isArray);
}

void Document::GrowSlots() {
  // Must come first: it may decode a held body, which changes the slots and the capacity tested
  // next.
  const auto old = slots();
  if (numChild_ < numAllocChild_) return;  // Decoding a held body left room.
  // Capacity goes 0, 8, 16, 32; the 64-bit product keeps a doubling beyond 2^31 from wrapping to a
  // small number before it is clamped.
  numAllocChild_ = std::clamp<uint64_t>(uint64_t{numAllocChild_} * 2, kFirstSlots, UINT32_MAX);
  child_ = ArenaAllocator<DocKeyValue*>(arena_).allocate(numAllocChild_);
  std::copy(old.begin(), old.end(), child_);
}

// The slot stays behind as null and numChild_ is unchanged, so other slot numbers remain valid and
// sorted fields stay searchable.
DocKeyValue* Document::VacateSlot(uint32_t slot) {
  DocKeyValue* child = GetKeyValueAtIndex(slot);
  child_[slot] = nullptr;
  DropCachedSize();
  return child;
}

void Document::SortChildren() {
  // Arrays only get the flag, because their order carries meaning. In documents the comparator
  // moves vacated slots to the front.
  if (!sorted_ && !isArray_) std::sort(child_, child_ + numChild_, DocKeyValue::Comparator);
  sorted_ = true;
}

void Document::SortRecursive() {
  SortChildren();
  for (const DocKeyValue* child : children()) {
    if (Document* nested = child->nested()) nested->SortRecursive();
  }
}

int32_t Document::FindElement(StringRef key) const {
  if (isArray_) return -1;
  const auto all = slots();
  // Binary search relies on the flag being true to the slots; AppendElement clears it, which
  // brings back the linear scan.
  if (sorted_) return SearchSorted(all, key);
  return FirstSlot(all, [&](const DocKeyValue& child) { return child.key() == key; });
}

// The first remaining child decides how the whole array is read. If its index is absolute, the
// number is matched against the elements' own indexes; if associative, the number is a slot
// position, so in three slots 1 means slot 1 and 3 gives -1.
int32_t Document::FindElement(uint32_t arrayIndex) const {
  auto elements = children();
  if (!isArray_ || elements.empty()) return -1;
  if (!elements.front()->arrayIndex().isAssociative()) return FindElementInArray(arrayIndex);
  if (arrayIndex >= numChild_) return -1;
  if (child_[arrayIndex]) return static_cast<int32_t>(arrayIndex);
  // Setting a vacated position appends an element with that number.
  return FindElementInArray(ArrayIndexDescriptor::Absolute(arrayIndex));
}

int32_t Document::FindElementInArray(uint32_t index) const {
  return FirstSlot(slots(), [&](const DocKeyValue& child) {
    return child.isArrayElement() && child.arrayIndex().absIndex() == index;
  });
}

int32_t Document::FindElementInArray(const ArrayIndexDescriptor& index) const {
  return FirstSlot(slots(), [&](const DocKeyValue& child) {
    return child.isArrayElement() && child.arrayIndex().Compare(index) == 0;
  });
}

// The flag separates the two meanings of a null result: a mismatch between field and element, or a
// child that is simply absent.
DocKeyValue* Document::GetKeyValueAt(const DocKeyValue* other, bool* badPath) const {
  *badPath = isArray_ != other->isArrayElement();
  if (*badPath) return nullptr;
  if (!isArray_) return ChildAt(FindElement(other->key()));
  const ArrayIndexDescriptor& index = other->arrayIndex();
  return ChildAt(index.isAssociative() ? FindElementInArray(index) : FindElement(index.absIndex()));
}

// Searches by the stored order, since sorting moves children away from the slots they were
// inserted in.
DocKeyValue* Document::GetKeyValueAtOrderIndex(uint32_t order) const {
  return ChildAt(
      FirstSlot(slots(), [&](const DocKeyValue& child) { return child.orderOfField() == order; }));
}

bool Document::Equals(const Document* other) const {
  if (!other || isArray_ != other->isArray_) return false;
  // Array elements are matched by position and their indexes ignored. A child without a value
  // makes the documents unequal, even when its counterpart has none either.
  const auto equal = [&](const DocKeyValue* a, const DocKeyValue* b) {
    return (isArray_ || a->CompareKey(b) == 0) && a->value() && a->value()->Equals(b->value());
  };
  // The errors are tested after the comparison because children() is what decodes a held body and
  // may set them.
  return std::ranges::equal(children(), other->children(), equal) && !decodeError_ &&
         !other->decodeError_;
}

// Copies the members flat, then redirects each pointer that would lead back into the source. It
// reads child_ without decoding, so a held body is copied as bytes and stays held in the copy.
Document* Document::CopyToArena(Arena* arena) const {
  Document* copy = Alloc(arena, isRoot_, isArray_);
  *copy = *this;
  copy->arena_ = arena;
  // The flat copy left this pointing at the source document.
  copy->asDocValue_.doc_ = copy;
  copy->buf_ = AllocAndCopy(arena, buf_);
  copy->child_ = NewArrayInArena<DocKeyValue*>(arena, numChild_).data();
  copy->numAllocChild_ = numChild_;
  for (uint32_t slot = 0; slot < numChild_; ++slot) {
    // Vacated slots are passed over but keep their place, so slot numbers match those of the
    // source.
    if (child_[slot]) copy->child_[slot] = child_[slot]->CopyToArena(arena);
  }
  return copy;
}

int Document::ValidateNoAbsIndex() const {
  for (const DocKeyValue* child : children()) {
    if (isArray_ && !child->arrayIndex().isAssociative()) return EINVAL;
    if (child->nested() && child->nested()->ValidateNoAbsIndex()) return EINVAL;
  }
  return 0;
}

// Orders need to differ only within one document, so siblings may each have a field of order 0.
// Arrays are not checked themselves, but the documents inside them are. Accepting null lets the
// recursion pass nested() without a test.
int Document::ValidateOrderOfField(const Document* document) {
  if (!document) return 0;
  if (!document->isArray_ && HasRepeatedOrder(*document)) return 1;
  for (const DocKeyValue* child : document->children()) {
    if (ValidateOrderOfField(child->nested())) return 1;
  }
  return 0;
}

Document* Document::ParseDocumentHeader(Arena* arena, const Document* source) {
  Document* header = Alloc(arena, /*isRoot=*/true, /*isArray=*/false);
  header->rootTimeDescriptor_.SetTimestamp(source->rootTimeDescriptor_.GetTimestamp());
  header->rootTimeDescriptor_.SetHasDeletes(source->rootTimeDescriptor_.HasDeletes());
  header->timeDescriptor_ = source->timeDescriptor_;
  header->sorted_ = source->sorted_;
  return header;
}

}  // namespace vesk::fs
