/*
 * Regions: sets of pixels kept as y-bands of sorted x-spans.
 */
#ifndef RASTRA_RFBREGION_H
#define RASTRA_RFBREGION_H

#include <rastra/rfbproto.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sraSpanList sraSpanList;

/* One half-open interval [start, end).  A band carries the x-spans of its
 * rows in subList; an x-span has no subList. */
typedef struct sraSpan {
    struct sraSpan* next;
    struct sraSpan* prev;
    int start;
    int end;
    struct sraSpanList* subList;
} sraSpan;

/* Doubly linked list with its own head and tail sentinels. */
struct sraSpanList {
    sraSpan front;
    sraSpan back;
};

typedef struct sraSpanList sraRgn;

/* x2 and y2 are exclusive */
typedef struct sraBox {
    int x1, y1, x2, y2;
} sraBox;

typedef struct sraRgnIterator {
    rfbBool reverseX, reverseY;
    int ptrSize, ptrPos;
    sraSpan** sPtrs;
} sraRgnIterator;

sraRgn* sraRgnCreate(void);
sraRgn* sraRgnCreateRect(int x1, int y1, int x2, int y2);
sraRgn* sraRgnCreateRgn(const sraRgn* src);
void sraRgnDestroy(sraRgn* rgn);
void sraRgnMakeEmpty(sraRgn* rgn);
rfbBool sraRgnAnd(sraRgn* dst, const sraRgn* src);
void sraRgnOr(sraRgn* dst, const sraRgn* src);
rfbBool sraRgnSubtract(sraRgn* dst, const sraRgn* src);
void sraRgnOffset(sraRgn* dst, int dx, int dy);
sraRgn* sraRgnBBox(const sraRgn* src);
/* flags: 1 = bottom band instead of top, 2 = rightmost span instead of leftmost */
rfbBool sraRgnPopRect(sraRgn* region, sraBox* rect, unsigned long flags);
int sraRgnCountRects(const sraRgn* rgn);
rfbBool sraRgnEmpty(const sraRgn* rgn);

sraRgnIterator* sraRgnGetIterator(sraRgn* s);
sraRgnIterator* sraRgnGetReverseIterator(sraRgn* s, rfbBool reverseX, rfbBool reverseY);
rfbBool sraRgnIteratorNext(sraRgnIterator* i, sraBox* r);
void sraRgnReleaseIterator(sraRgnIterator* i);

void sraRgnPrint(const sraRgn* s);

sraSpanList* sraSpanListDup(const sraSpanList* src);
void sraSpanListDestroy(sraSpanList* list);

rfbBool sraClipRect(int* x, int* y, int* w, int* h, int cx, int cy, int cw, int ch);
rfbBool sraClipRect2(int* x, int* y, int* x2, int* y2, int cx, int cy, int cx2, int cy2);

#ifdef __cplusplus
}
#endif

#endif /* RASTRA_RFBREGION_H */
