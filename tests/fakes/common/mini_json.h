/* A small JSON reader for the fake platform libraries' configurations: the whole document
 * becomes a tree of nodes; lookups by key and index; numbers kept as double and as exact
 * 64-bit integers. Nothing here is shared with the worker. */
#ifndef TARN_FAKE_MINI_JSON_H
#define TARN_FAKE_MINI_JSON_H

#include <stddef.h>

enum mj_type { MJ_NULL, MJ_BOOL, MJ_NUMBER, MJ_STRING, MJ_ARRAY, MJ_OBJECT };

struct mj_node {
  enum mj_type type;
  int boolean;
  double number;
  unsigned long long u64; /* exact value for non-negative integer literals */
  long long i64;
  char* string;          /* string value, NUL-terminated */
  char* key;             /* member name when inside an object */
  struct mj_node* child; /* first element or member */
  struct mj_node* next;  /* next sibling */
};

/* Parses a whole text; NULL on a syntax error. */
struct mj_node* mj_parse(const char* text, size_t len);
void mj_free(struct mj_node* n);

/* The member of an object (the last one of a repeated name), or NULL. */
const struct mj_node* mj_get(const struct mj_node* obj, const char* key);
const struct mj_node* mj_at(const struct mj_node* arr, size_t index);
size_t mj_len(const struct mj_node* arr);

/* Typed reads with a fallback when the member is missing or of another type. */
unsigned long long mj_u64(const struct mj_node* obj, const char* key, unsigned long long dflt);
long long mj_i64(const struct mj_node* obj, const char* key, long long dflt);
double mj_f64(const struct mj_node* obj, const char* key, double dflt);
const char* mj_str(const struct mj_node* obj, const char* key, const char* dflt);
int mj_has(const struct mj_node* obj, const char* key);

#endif
