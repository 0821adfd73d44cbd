// Appending to the doubly linked list.
#include "common/list.h"

#include "norvane/alloc.h"

// Links each node in constant time through the stored tail; takes no lock itself.
list_node *list_append(list *l, void *payload)
{
    auto *node = static_cast<list_node *>(norvane_calloc(1, sizeof(list_node)));
    if (!node) return nullptr;
    node->payload = payload;
    // `next` stays null from the zeroed allocation, which ends the chain.
    node->prev = l->tail;
    if (l->tail)
        l->tail->next = node;
    else
        l->head = node;
    l->tail = node;
    ++l->count;
    return node;
}
