/*
 * A growable text buffer that prints its content wrapped at a column
 * width, continuation lines indented by `indent` blanks and, where a line
 * is continued, ended with `continuation`. Used for usage and help texts.
 * Lines are broken only at space characters; a word longer than the room
 * is never split.
 */
#ifndef KELO_LBUF_H
#define KELO_LBUF_H

struct lbuf {
    int (*output)(const char *); /* receives each piece, NUL-terminated */
    char *buf;                   /* owned; null until the first append */
    const char *continuation;    /* may be null */
    int indent;
    int len;
    int size;
    int cols;
};

void lbuf_init(struct lbuf *lbuf, int (*output)(const char *), int indent, const char *continuation,
               int cols);
void lbuf_destroy(struct lbuf *lbuf);
/*
 * The only directive is "%s" (a const char * argument; null appends
 * nothing); "%" before any other character appends that character, so
 * "%%" is one "%". A lone trailing "%" is ignored.
 */
void lbuf_append(struct lbuf *lbuf, const char *fmt, ...);
/* As lbuf_append, every character of set (literal or argument) gets a backslash. */
void lbuf_append_quoted(struct lbuf *lbuf, const char *set, const char *fmt, ...);
/* Writes the content wrapped through output and empties the buffer. */
void lbuf_print(struct lbuf *lbuf);

#endif
