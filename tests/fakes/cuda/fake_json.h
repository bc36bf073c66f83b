/* A small JSON reader for the fake CUDA driver's configuration: the whole text becomes a
 * tree of nodes. Numbers are kept as doubles (every size the tests use is exact in one). */
#ifndef TARN_FAKE_CUDA_JSON_H
#define TARN_FAKE_CUDA_JSON_H

#include <stddef.h>

enum fj_type { FJ_NULL, FJ_BOOL, FJ_NUMBER, FJ_STRING, FJ_ARRAY, FJ_OBJECT };

struct fj_node {
  enum fj_type type;
  double number;         /* FJ_NUMBER, FJ_BOOL (0 or 1) */
  char* string;          /* FJ_STRING; member name for object members */
  char* key;             /* set on members of an object */
  struct fj_node* child; /* first element or member */
  struct fj_node* next;  /* next sibling */
};

/* NULL on a syntax error. */
struct fj_node* fj_parse(const char* text);
void fj_free(struct fj_node* node);
/* The member of an object (the last one of a repeated name), or NULL. */
const struct fj_node* fj_get(const struct fj_node* object, const char* key);
/* Number of elements of an array (0 for anything else) and the i-th one. */
size_t fj_length(const struct fj_node* array);
const struct fj_node* fj_at(const struct fj_node* array, size_t i);

#endif
