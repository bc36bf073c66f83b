/*
 * A small recursive-descent JSON reader with lookup helpers for the test fakes. mj_parse turns a
 * text of given length into a tree in which a container's first element hangs off child and the
 * rest follow through next; the caller releases it with mj_free. The typed getters find a member
 * by name and return the caller's default if it is missing or of another type. A NULL tree stands
 * for bad input and for failed allocation alike.
 */
#include "mini_json.h"

#include <stdlib.h>
#include <string.h>

/* The text need not end in a NUL, so p is compared with end, one past the last byte, before it is
   read. depth counts the parse_value calls in progress. */
struct parser {
  const char* p;
  const char* end;
  int depth;
};

static void skip_ws(struct parser* ps) {
  while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r'))
    ps->p++;
}

/* The zeroed memory matters: mj_free can take a half-built node, and a boolean starts out as
   false. */
static struct mj_node* new_node(enum mj_type t) {
  struct mj_node* n = calloc(1, sizeof *n);
  if (n) n->type = t;
  return n;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Returns the number of bytes written and adds no terminator. For example 0xE9 takes the second
   branch and becomes C3 A9. */
static size_t put_utf8(char* out, unsigned cp) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

/* Reads a string literal starting at the opening quote; returns a malloc'd copy. */
static char* parse_string(struct parser* ps) {
  if (ps->p >= ps->end || *ps->p != '"') return NULL;
  ps->p++;
  /* Escapes never make the text longer, so the raw length bounds the buffer. */
  const char* start = ps->p;
  /* This pass only looks for the closing quote. Stepping over the byte after a backslash keeps an
     escaped quote from ending the string. */
  while (ps->p < ps->end && *ps->p != '"') {
    if (*ps->p == '\\') ps->p++;
    ps->p++;
  }
  if (ps->p >= ps->end) return NULL;
  size_t raw = (size_t)(ps->p - start);
  char* out = malloc(raw + 1);
  if (!out) return NULL;
  size_t o = 0;
  for (const char* s = start; s < ps->p; s++) {
    if (*s != '\\') {
      out[o++] = *s;
      continue;
    }
    s++;
    switch (*s) {
      case 'n':
        out[o++] = '\n';
        break;
      case 't':
        out[o++] = '\t';
        break;
      case 'r':
        out[o++] = '\r';
        break;
      case 'b':
        out[o++] = '\b';
        break;
      case 'f':
        out[o++] = '\f';
        break;
      case 'u': {
        unsigned cp = 0;
        for (int i = 1; i <= 4; i++) {
          /* The bound keeps the four digits inside the literal, so an escape cut short by the
             closing quote is refused. */
          int h = (s + i < ps->p) ? hexval(s[i]) : -1;
          if (h < 0) {
            free(out);
            return NULL;
          }
          cp = cp * 16 + (unsigned)h;
        }
        /* Leaves s on the last digit; the loop's own increment moves past it. */
        s += 4;
        o += put_utf8(out + o, cp);
        break;
      }
      /* Covers the escaped quote, backslash and slash, and keeps the character of an unknown
         escape. */
      default:
        out[o++] = *s;
        break;
    }
  }
  out[o] = 0;
  ps->p++; /* closing quote */
  return out;
}

static struct mj_node* parse_value(struct parser* ps);

/* Expects p on the opening bracket. tail points at the link to fill next, which keeps the elements
   in order without walking the list. A key belongs to its node once linked, so until then the
   error paths free it separately. */
static struct mj_node* parse_container(struct parser* ps, int object) {
  struct mj_node* n = new_node(object ? MJ_OBJECT : MJ_ARRAY);
  if (!n) return NULL;
  ps->p++;
  struct mj_node** tail = &n->child;
  skip_ws(ps);
  /* Empty containers are handled here because each round of the loop demands a value; for the same
     reason [1,] is refused. */
  if (ps->p < ps->end && *ps->p == (object ? '}' : ']')) {
    ps->p++;
    return n;
  }
  for (;;) {
    char* key = NULL;
    skip_ws(ps);
    if (object) {
      key = parse_string(ps);
      skip_ws(ps);
      if (!key || ps->p >= ps->end || *ps->p != ':') {
        free(key);
        mj_free(n);
        return NULL;
      }
      ps->p++;
    }
    struct mj_node* v = parse_value(ps);
    if (!v) {
      free(key);
      mj_free(n);
      return NULL;
    }
    v->key = key;
    *tail = v;
    tail = &v->next;
    skip_ws(ps);
    if (ps->p < ps->end && *ps->p == ',') {
      ps->p++;
      continue;
    }
    if (ps->p < ps->end && *ps->p == (object ? '}' : ']')) {
      ps->p++;
      return n;
    }
    mj_free(n);
    return NULL;
  }
}

static struct mj_node* parse_value(struct parser* ps) {
  skip_ws(ps);
  /* Values may nest 64 deep. A NULL fails the whole parse, so depth is not wound back here. */
  if (ps->p >= ps->end || ++ps->depth > 64) return NULL;
  struct mj_node* n = NULL;
  char c = *ps->p;
  /* Keeps the memcmp calls below from reading past the end of the text. */
  size_t left = (size_t)(ps->end - ps->p);
  if (c == '{' || c == '[') {
    n = parse_container(ps, c == '{');
  } else if (c == '"') {
    char* s = parse_string(ps);
    if (s && (n = new_node(MJ_STRING)))
      n->string = s;
    else
      free(s);
  } else if (left >= 4 && memcmp(ps->p, "true", 4) == 0) {
    ps->p += 4;
    if ((n = new_node(MJ_BOOL))) n->boolean = 1;
  } else if (left >= 5 && memcmp(ps->p, "false", 5) == 0) {
    ps->p += 5;
    n = new_node(MJ_BOOL);
  } else if (left >= 4 && memcmp(ps->p, "null", 4) == 0) {
    ps->p += 4;
    n = new_node(MJ_NULL);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    char buf[64];
    size_t k = 0;
    /* Copies at most 63 characters, because strtod needs a terminated string. strchr also matches
       a NUL byte, hence the extra test of the character. */
    while (ps->p < ps->end && k + 1 < sizeof buf && strchr("+-0123456789.eExX", *ps->p) && *ps->p) {
      buf[k++] = *ps->p++;
    }
    buf[k] = 0;
    if ((n = new_node(MJ_NUMBER))) {
      n->number = strtod(buf, NULL);
      /* Hex integers ("0x104") are allowed so configurations can write masks plainly. */
      int hex = strchr(buf, 'x') || strchr(buf, 'X');
      /* Whole numbers are read again as integers, since a double cannot hold every value above
         2^53. Base 0 accepts the hex prefix, so 0x104 gives 260. */
      if (hex || !strpbrk(buf, ".eE")) {
        if (buf[0] == '-') {
          n->i64 = strtoll(buf, NULL, 0);
          n->u64 = 0;
        } else {
          n->u64 = strtoull(buf, NULL, 0);
          n->i64 = (long long)n->u64;
        }
        if (hex) n->number = (double)n->u64;
      } else {
        /* Conversion cuts towards zero: 2.9 gives 2 in both fields, and -2.9 gives -2 in i64 and 0
           in u64. */
        n->i64 = (long long)n->number;
        n->u64 = n->number > 0 ? (unsigned long long)n->number : 0;
      }
    }
  }
  ps->depth--;
  return n;
}

struct mj_node* mj_parse(const char* text, size_t len) {
  struct parser ps = {text, text + len, 0};
  struct mj_node* n = parse_value(&ps);
  skip_ws(&ps);
  /* Only white space may follow the value; otherwise the finished tree is discarded. */
  if (n && ps.p != ps.end) {
    mj_free(n);
    return NULL;
  }
  return n;
}

/* Recurses into children but loops over siblings, so stack use grows with nesting and not with
   list length. next is saved because the node is freed before moving on. */
void mj_free(struct mj_node* n) {
  while (n) {
    struct mj_node* next = n->next;
    mj_free(n->child);
    free(n->string);
    free(n->key);
    free(n);
    n = next;
  }
}

/* The last member of a repeated name wins, so a test can override a default it spliced in. */
const struct mj_node* mj_get(const struct mj_node* obj, const char* key) {
  /* Accepting NULL lets lookups be nested without checking each step. */
  if (!obj || obj->type != MJ_OBJECT) return NULL;
  const struct mj_node* found = NULL;
  for (const struct mj_node* c = obj->child; c; c = c->next)
    if (c->key && strcmp(c->key, key) == 0) found = c;
  return found;
}

const struct mj_node* mj_at(const struct mj_node* arr, size_t index) {
  if (!arr || arr->type != MJ_ARRAY) return NULL;
  /* Indices start at 0, and one past the last element gives NULL. */
  const struct mj_node* c = arr->child;
  while (c && index--) c = c->next;
  return c;
}

size_t mj_len(const struct mj_node* arr) {
  size_t n = 0;
  if (!arr || (arr->type != MJ_ARRAY && arr->type != MJ_OBJECT)) return 0;
  for (const struct mj_node* c = arr->child; c; c = c->next) n++;
  return n;
}

/* An explicit null counts as absent here, although mj_get still returns its node. */
int mj_has(const struct mj_node* obj, const char* key) {
  const struct mj_node* n = mj_get(obj, key);
  return n && n->type != MJ_NULL;
}

unsigned long long mj_u64(const struct mj_node* obj, const char* key, unsigned long long dflt) {
  const struct mj_node* n = mj_get(obj, key);
  /* A negative number is still a number, so it yields the stored 0 and not the default. */
  return n && n->type == MJ_NUMBER ? n->u64 : dflt;
}

long long mj_i64(const struct mj_node* obj, const char* key, long long dflt) {
  const struct mj_node* n = mj_get(obj, key);
  return n && n->type == MJ_NUMBER ? n->i64 : dflt;
}

double mj_f64(const struct mj_node* obj, const char* key, double dflt) {
  const struct mj_node* n = mj_get(obj, key);
  return n && n->type == MJ_NUMBER ? n->number : dflt;
}

const char* mj_str(const struct mj_node* obj, const char* key, const char* dflt) {
  const struct mj_node* n = mj_get(obj, key);
  /* The text belongs to the tree and is gone after mj_free. */
  return n && n->type == MJ_STRING ? n->string : dflt;
}
