/*
 * Parses a whole JSON text by recursive descent into a linked tree and offers lookups over it.
 * fj_parse moves one cursor through parse_value, which passes objects and arrays to
 * parse_container, which calls parse_value again for each element. A syntax error sets a flag in
 * the shared parser that is not cleared again, so a half-built container is still returned to its
 * caller and fj_parse frees the tree as a whole at the end. The caller owns the returned root and
 * releases it with fj_free; fj_get and fj_at return pointers into that tree.
 */
#include "fake_json.h"

#include <stdlib.h>
#include <string.h>

struct parser {
  const char* p;
  int failed;
};

static void skip_ws(struct parser* ps) {
  while (*ps->p == ' ' || *ps->p == '\n' || *ps->p == '\r' || *ps->p == '\t') ps->p++;
}

static struct fj_node* new_node(enum fj_type t) {
  struct fj_node* n = calloc(1, sizeof *n);
  if (n) n->type = t;
  return n;
}

static void append_utf8(char** out, size_t* len, unsigned cp) {
  char* o = *out + *len;
  if (cp < 0x80) {
    o[0] = (char)cp;
    *len += 1;
  } else if (cp < 0x800) {
    o[0] = (char)(0xC0 | (cp >> 6));
    o[1] = (char)(0x80 | (cp & 0x3F));
    *len += 2;
  } else {
    o[0] = (char)(0xE0 | (cp >> 12));
    o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (char)(0x80 | (cp & 0x3F));
    *len += 3;
  }
}

static char* parse_string(struct parser* ps) {
  if (*ps->p != '"') {
    ps->failed = 1;
    return NULL;
  }
  ps->p++;
  size_t cap = strlen(ps->p) + 1, len = 0;
  char* out = malloc(cap);
  if (!out) {
    ps->failed = 1;
    return NULL;
  }
  while (*ps->p && *ps->p != '"') {
    char c = *ps->p++;
    if (c != '\\') {
      out[len++] = c;
      continue;
    }
    c = *ps->p++;
    switch (c) {
      case 'n':
        out[len++] = '\n';
        break;
      case 't':
        out[len++] = '\t';
        break;
      case 'r':
        out[len++] = '\r';
        break;
      case 'b':
        out[len++] = '\b';
        break;
      case 'f':
        out[len++] = '\f';
        break;
      case 'u': {
        unsigned cp = 0;
        for (int i = 0; i < 4; i++) {
          char h = *ps->p++;
          cp <<= 4;
          if (h >= '0' && h <= '9')
            cp |= (unsigned)(h - '0');
          else if (h >= 'a' && h <= 'f')
            cp |= (unsigned)(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            cp |= (unsigned)(h - 'A' + 10);
          else
            ps->failed = 1;
        }
        append_utf8(&out, &len, cp);
        break;
      }
      case '\0':
        ps->failed = 1;
        break;
      default:
        out[len++] = c;
        break;
    }
  }
  if (*ps->p != '"')
    ps->failed = 1;
  else
    ps->p++;
  out[len] = '\0';
  return out;
}

static struct fj_node* parse_value(struct parser* ps, int depth);

static struct fj_node* parse_container(struct parser* ps, int depth, int object) {
  struct fj_node* n = new_node(object ? FJ_OBJECT : FJ_ARRAY);
  struct fj_node** tail = &n->child;
  ps->p++;
  skip_ws(ps);
  /* The empty container is settled here because the loop below insists on an element after each
     comma, which is also why [1,] is an error. */
  if (*ps->p == (object ? '}' : ']')) {
    ps->p++;
    return n;
  }
  for (;;) {
    char* key = NULL;
    skip_ws(ps);
    if (object) {
      key = parse_string(ps);
      skip_ws(ps);
      if (ps->failed || *ps->p != ':') {
        free(key);
        ps->failed = 1;
        return n;
      }
      ps->p++;
    }
    struct fj_node* v = parse_value(ps, depth + 1);
    /* The key is not attached to a node yet, so it has to be freed here. */
    if (!v) {
      free(key);
      ps->failed = 1;
      return n;
    }
    v->key = key;
    *tail = v;
    tail = &v->next;
    skip_ws(ps);
    if (*ps->p == ',') {
      ps->p++;
      continue;
    }
    if (*ps->p == (object ? '}' : ']')) {
      ps->p++;
      return n;
    }
    ps->failed = 1;
    return n;
  }
}

static struct fj_node* parse_value(struct parser* ps, int depth) {
  skip_ws(ps);
  /* Bounds the recursion: the root has depth 0, so a value at depth 64 still parses and one at 65
     fails. */
  if (depth > 64 || ps->failed) {
    ps->failed = 1;
    return NULL;
  }
  char c = *ps->p;
  if (c == '{' || c == '[') return parse_container(ps, depth, c == '{');
  if (c == '"') {
    struct fj_node* n = new_node(FJ_STRING);
    n->string = parse_string(ps);
    return n;
  }
  if (strncmp(ps->p, "true", 4) == 0 || strncmp(ps->p, "false", 5) == 0) {
    struct fj_node* n = new_node(FJ_BOOL);
    n->number = c == 't';
    ps->p += c == 't' ? 4 : 5;
    return n;
  }
  if (strncmp(ps->p, "null", 4) == 0) {
    ps->p += 4;
    return new_node(FJ_NULL);
  }
  char* end = NULL;
  double d = strtod(ps->p, &end);
  if (end == ps->p) {
    ps->failed = 1;
    return NULL;
  }
  ps->p = end;
  struct fj_node* n = new_node(FJ_NUMBER);
  n->number = d;
  return n;
}

struct fj_node* fj_parse(const char* text) {
  struct parser ps = {text, 0};
  struct fj_node* root = parse_value(&ps, 0);
  skip_ws(&ps);
  /* Only whitespace may follow the root, so {} x is rejected. */
  if (ps.failed || *ps.p != '\0') {
    fj_free(root);
    return NULL;
  }
  return root;
}

void fj_free(struct fj_node* node) {
  /* Siblings are walked in a loop and only children recurse, so stack use grows with nesting and
     not with the length of an array. */
  while (node) {
    struct fj_node* next = node->next;
    fj_free(node->child);
    free(node->string);
    free(node->key);
    free(node);
    node = next;
  }
}

const struct fj_node* fj_get(const struct fj_node* object, const char* key) {
  const struct fj_node* found = NULL;
  if (!object || object->type != FJ_OBJECT) return NULL;
  for (const struct fj_node* m = object->child; m; m = m->next)
    if (m->key && strcmp(m->key, key) == 0) found = m;
  return found;
}

size_t fj_length(const struct fj_node* array) {
  size_t n = 0;
  if (!array || array->type != FJ_ARRAY) return 0;
  for (const struct fj_node* m = array->child; m; m = m->next) n++;
  return n;
}

const struct fj_node* fj_at(const struct fj_node* array, size_t i) {
  if (!array || array->type != FJ_ARRAY) return NULL;
  const struct fj_node* m = array->child;
  while (m && i--) m = m->next;
  return m;
}
