#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include "base/check.h"

namespace vesk::fs {

// The base of whatever is kept in an IntrusiveList. A type that is in several lists at once has
// one base for each, told apart by a tag:
//
//   struct Page : ListNode<struct LruTag>, ListNode<struct DirtyTag> { ... };
//   IntrusiveList<Page, LruTag> lru;
template <typename Tag = void>
class ListNode {
 public:
  constexpr ListNode() = default;
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

 private:
  template <typename, typename>
  friend class IntrusiveList;

  const void* list_ = nullptr;
  ListNode* previous_ = nullptr;
  ListNode* next_ = nullptr;
};

// A doubly linked list that never allocates and owns nothing. Its owner's lock guards it and the
// links of its items. Where there is no item to give, the result is null.
template <typename T, typename Tag = void>
class IntrusiveList {
  using Node = ListNode<Tag>;

 public:
  // A loop may remove, or even destroy, the item it stands on, but no other.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = T;
    using pointer = T*;
    using reference = T&;

    Iterator() = default;
    explicit Iterator(Node* node) : node_(node), next_(node ? node->next_ : nullptr) {}

    T& operator*() const { return *ItemOf(node_); }
    T* operator->() const { return ItemOf(node_); }
    Iterator& operator++() { return *this = Iterator(next_); }
    Iterator operator++(int) { return std::exchange(*this, Iterator(next_)); }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

   private:
    Node* node_ = nullptr;
    Node* next_ = nullptr;
  };

  constexpr IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T* front() const { return ItemOf(front_); }
  T* back() const { return ItemOf(back_); }
  Iterator begin() const { return Iterator(front_); }
  Iterator end() const { return Iterator(); }

  static T* Next(const T* item) { return ItemOf(NodeOf(item)->next_); }
  static T* Previous(const T* item) { return ItemOf(NodeOf(item)->previous_); }

  // Whether the item is in any list of this tag, and whether it is in this one.
  static bool IsLinked(const T* item) { return NodeOf(item)->list_ != nullptr; }
  bool Contains(const T* item) const { return NodeOf(item)->list_ == this; }

  void PushFront(T* item) { Link(item, nullptr, front_); }
  void PushBack(T* item) { Link(item, back_, nullptr); }
  void InsertBefore(T* position, T* item) { Link(item, NodeOf(position)->previous_, position); }
  void InsertAfter(T* position, T* item) { Link(item, position, NodeOf(position)->next_); }

  void Remove(T* item) {
    VESK_CHECK(Contains(item));
    Node* node = item;
    (node->previous_ ? node->previous_->next_ : front_) = node->next_;
    (node->next_ ? node->next_->previous_ : back_) = node->previous_;
    node->list_ = node->previous_ = node->next_ = nullptr;
    --size_;
  }
  T* PopFront() { return Pop(front()); }
  T* PopBack() { return Pop(back()); }

  void MoveToFront(T* item) { PushFront(Pop(item)); }
  void MoveToBack(T* item) { PushBack(Pop(item)); }

  // Moves every item of `other` to the back of this list, in linear time.
  void Append(IntrusiveList& other) {
    while (T* item = other.PopFront()) PushBack(item);
  }

  void Clear() {
    while (!empty()) PopFront();
  }

 private:
  static T* ItemOf(Node* node) { return static_cast<T*>(node); }
  static const Node* NodeOf(const T* item) { return item; }

  void Link(Node* node, Node* previous, Node* next) {
    VESK_CHECK(node->list_ == nullptr);
    node->list_ = this;
    node->previous_ = previous;
    node->next_ = next;
    (previous ? previous->next_ : front_) = node;
    (next ? next->previous_ : back_) = node;
    ++size_;
  }

  T* Pop(T* item) {
    if (item) Remove(item);
    return item;
  }

  Node* front_ = nullptr;
  Node* back_ = nullptr;
  size_t size_ = 0;
};

// The base of whatever is kept in an IntrusiveStack.
class StackNode {
 public:
  constexpr StackNode() = default;
  StackNode(const StackNode&) = delete;
  StackNode& operator=(const StackNode&) = delete;

 private:
  template <typename>
  friend class IntrusiveStack;

  StackNode* below_ = nullptr;
};

// A singly linked stack that never allocates and owns nothing: the free list of a pool, which
// hands out the item that came back last. It pushes and pops in half the time of an IntrusiveList.
// Its owner's lock guards it and the links of its items.
template <typename T>
class IntrusiveStack {
 public:
  constexpr IntrusiveStack() = default;
  IntrusiveStack(const IntrusiveStack&) = delete;
  IntrusiveStack& operator=(const IntrusiveStack&) = delete;

  bool empty() const { return top_ == nullptr; }

  void Push(T* item) {
    StackNode* node = item;
    node->below_ = std::exchange(top_, node);
  }
  // Null when the stack is empty.
  T* Pop() {
    if (top_ == nullptr) return nullptr;
    return static_cast<T*>(std::exchange(top_, top_->below_));
  }

 private:
  StackNode* top_ = nullptr;
};

}  // namespace vesk::fs
