// A doubly linked list of untyped payloads (the thread pool's job queue, the
// lines of the session banner).  The nodes belong to the list's user, who
// unlinks and frees them with norvane_free; payloads are not owned.
#ifndef NORVANE_COMMON_LIST_H
#define NORVANE_COMMON_LIST_H

#include <cstdint>

struct list_node {
    list_node *next;
    list_node *prev;
    void *payload;
};

struct list {
    list_node *head;
    list_node *tail;
    int32_t count;
};

// Appends a new zeroed node carrying `payload` after the tail (it becomes the
// head of an empty list) and returns it; null when memory runs out, with the
// list unchanged.
list_node *list_append(list *l, void *payload);

#endif
