// Circular doubly linked lists threaded through nodes that live in fixed arrays: the decoder's
// frame nodes and time-stamp nodes move between a free and a busy list without any allocation.
#pragma once

#include <cstddef>

namespace mpi {

struct ListLink {
  ListLink* next;
  ListLink* prev;
};

// An empty list's head points to itself.
inline void list_init(ListLink& head) { head.next = head.prev = &head; }
inline bool list_empty(const ListLink& head) { return head.next == &head; }

inline void list_append(ListLink& head, ListLink& link) {
  link.prev = head.prev;
  link.next = &head;
  head.prev->next = &link;
  head.prev = &link;
}

// Unlinks and returns the first link, or null for an empty list.
inline ListLink* list_take_first(ListLink& head) {
  if (list_empty(head)) return nullptr;
  ListLink* first = head.next;
  head.next = first->next;
  first->next->prev = &head;
  first->next = first->prev = nullptr;
  return first;
}

inline bool list_contains(const ListLink& head, const ListLink* link) {
  for (const ListLink* l = head.next; l != &head; l = l->next) {
    if (l == link) return true;
  }
  return false;
}

// The node that holds `link` as its member at byte offset Offset.
template <class Node, size_t Offset>
Node* list_owner(ListLink* link) {
  return link == nullptr ? nullptr
                         : reinterpret_cast<Node*>(reinterpret_cast<char*>(link) - Offset);
}

}  // namespace mpi
