// Regions: y-bands, each holding sorted, non-overlapping x-spans.
//
// Every operation is a single linear merge over two band lists, recursing
// into the span lists of overlapping bands.  Touching spans are merged only
// at the points where the merge steps below look at them, so the number of
// rectangles a region yields depends on the order in which it was built;
// callers (and tests) rely on those exact counts, so the steps must not be
// "improved" into a canonical form.
//
// There is no global mutable state: regions of different sessions are used
// on different threads at once.

#include <rastra/rfb.h>
#include <rastra/rfbregion.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// ------------------------------------------------------------ building blocks

void listInit(sraSpanList* list) {
    // front and back are sentinels inside the list itself, so an empty list is front linked
    // straight to back and no insert or removal needs a special case at the ends. Because the
    // links hold the list's own addresses, a list must not be copied by plain assignment; listDup
    // builds a proper copy.
    list->front.next = &list->back;
    list->front.prev = nullptr;
    list->front.start = list->front.end = 0;
    list->front.subList = nullptr;
    list->back.prev = &list->front;
    list->back.next = nullptr;
    list->back.start = list->back.end = 0;
    list->back.subList = nullptr;
}

sraSpanList* listCreate() {
    sraSpanList* list = static_cast<sraSpanList*>(malloc(sizeof(sraSpanList)));
    if (list) listInit(list);
    return list;
}

bool listEmpty(const sraSpanList* list) { return list->front.next == &list->back; }

sraSpanList* listDup(const sraSpanList* src);
void listDestroy(sraSpanList* list);

// A new span owning a deep copy of subList.  Null when memory runs out.
sraSpan* spanCreate(int start, int end, const sraSpanList* subList) {
    sraSpan* span = static_cast<sraSpan*>(malloc(sizeof(sraSpan)));
    if (!span) return nullptr;
    span->next = span->prev = nullptr;
    span->start = start;
    span->end = end;
    span->subList = nullptr;
    // A null subList marks a leaf, which is an x-span; a y-band owns a list of x-spans here. When
    // the copy fails the span is freed as well, so a band never comes back looking like a leaf.
    if (subList) {
        span->subList = listDup(subList);
        if (!span->subList) {
            free(span);
            return nullptr;
        }
    }
    return span;
}

void spanDestroy(sraSpan* span) {
    // Recurses through listDestroy, so dropping a band frees all its x-spans too.
    if (span->subList) listDestroy(span->subList);
    free(span);
}

void spanRemove(sraSpan* span) {
    // No null checks: a linked span has a neighbour on both sides, if only a sentinel. The
    // sentinels themselves must never be passed in.
    span->prev->next = span->next;
    span->next->prev = span->prev;
}

void spanRemoveDestroy(sraSpan* span) {
    spanRemove(span);
    spanDestroy(span);
}

// The insert helpers take a possibly null span so that an allocation failure
// only loses that piece instead of crashing.
void spanInsertAfter(sraSpan* span, sraSpan* after) {
    if (!span) return;
    span->next = after->next;
    span->prev = after;
    after->next->prev = span;
    after->next = span;
}

void spanInsertBefore(sraSpan* span, sraSpan* before) {
    if (!span) return;
    span->next = before;
    span->prev = before->prev;
    before->prev->next = span;
    before->prev = span;
}

sraSpanList* listDup(const sraSpanList* src) {
    if (!src) return nullptr;
    sraSpanList* list = listCreate();
    if (!list) return nullptr;
    // All or nothing: if one span cannot be copied, the partial list is destroyed and null
    // returned, so a caller never works on a truncated region.
    for (const sraSpan* s = src->front.next; s != &src->back; s = s->next) {
        sraSpan* copy = spanCreate(s->start, s->end, s->subList);
        if (!copy) {
            listDestroy(list);
            return nullptr;
        }
        spanInsertBefore(copy, &list->back);
    }
    return list;
}

void listMakeEmpty(sraSpanList* list) {
    while (!listEmpty(list)) spanRemoveDestroy(list->front.next);
}

void listDestroy(sraSpanList* list) {
    listMakeEmpty(list);
    free(list);
}

// ------------------------------------------------------------------ equality

bool listEqual(const sraSpanList* a, const sraSpanList* b) {
    // Two null lists are the subLists of two x-spans, which carry nothing more to compare, so they
    // count as equal. This lets mergePrevious and mergeNext serve both levels with the same test.
    if (!a && !b) return true;
    if (!a || !b) {
        rfbErr("sraSpanListEqual:incompatible spans (only one NULL!)\n");
        return false;
    }
    const sraSpan* sa = a->front.next;
    const sraSpan* sb = b->front.next;
    while (sa != &a->back && sb != &b->back) {
        if (sa->start != sb->start || sa->end != sb->end) return false;
        if (!listEqual(sa->subList, sb->subList)) return false;
        sa = sa->next;
        sb = sb->next;
    }
    // Both walks must finish together; otherwise one list is only the beginning of the other.
    return sa == &a->back && sb == &b->back;
}

// -------------------------------------------------------------------- merges

void mergePrevious(sraSpan* d) {
    // Absorbs earlier neighbours that touch d and have equal contents: with 0-10 before a d of
    // 10-20, d becomes 0-20 and the 0-10 span is freed. d itself survives, so the caller's pointer
    // stays valid, but a pointer to the previous span does not. Only the front sentinel has a null
    // prev, which ends the loop there.
    sraSpan* p = d->prev;
    while (p->prev && p->end == d->start && listEqual(p->subList, d->subList)) {
        d->start = p->start;
        spanRemoveDestroy(p);
        p = d->prev;
    }
}

void mergeNext(sraSpan* d) {
    // The mirror of mergePrevious: d grows to the right and the following spans are freed, so a
    // caller must read d->next again afterwards. Only the back sentinel has a null next.
    sraSpan* n = d->next;
    while (n->next && n->start == d->end && listEqual(n->subList, d->subList)) {
        d->end = n->end;
        spanRemoveDestroy(n);
        n = d->next;
    }
}

// ------------------------------------------------------------- intersection

bool listAnd(sraSpanList* dest, const sraSpanList* src) {
    // Two nulls mean that two x-spans overlap, and their overlap is kept, hence true. For bands
    // the result tells the level above whether any x-span survived.
    if (!dest || !src) {
        if (!dest && !src) return true;
        rfbErr("sraSpanListAnd:incompatible spans (only one NULL!)\n");
        return false;
    }
    sraSpan* d = dest->front.next;
    const sraSpan* s = src->front.next;
    while (d != &dest->back && s != &src->back) {
        // The source span ends before d begins, so it cannot meet any later destination span
        // either.
        if (d->start >= s->end) {
            s = s->next;
        } else if (d->end <= s->start) {
            // Nothing in the source covers d, so it goes; next is read first because d is freed.
            sraSpan* next = d->next;
            spanRemoveDestroy(d);
            d = next;
        } else {
            // Trims d to the overlap. With d 0-100 and a source span 20-50, d becomes 20-50, and
            // 50-100 is split off behind it to be tested against the following source spans. The
            // split must come before the recursion below, which narrows d->subList and would
            // otherwise narrow the tail's copy too.
            if (s->start > d->start) d->start = s->start;
            if (s->end < d->end) {
                spanInsertAfter(spanCreate(s->end, d->end, d->subList), d);
                d->end = s->end;
            }
            // The bands overlap in y but share no x, so the band is dropped. The source span is
            // not advanced, since the next destination band may overlap it as well.
            if (!listAnd(d->subList, s->subList)) {
                sraSpan* next = d->next;
                spanRemoveDestroy(d);
                d = next;
                continue;
            }
            if (d->prev != &dest->front) mergePrevious(d);
            if (s->end < d->end) {
                s = s->next;
            } else if (s->end > d->end) {
                d = d->next;
            } else {
                s = s->next;
                d = d->next;
            }
        }
    }
    // The source has run out, so whatever is left in the destination intersects nothing.
    while (d != &dest->back) {
        sraSpan* next = d->next;
        spanRemoveDestroy(d);
        d = next;
    }
    return !listEmpty(dest);
}

// -------------------------------------------------------------------- union

void listOr(sraSpanList* dest, const sraSpanList* src) {
    if (!dest || !src) {
        if (!dest && !src) return;
        rfbErr("sraSpanListOr:incompatible spans (only one NULL!)\n");
        return;
    }
    sraSpan* d = dest->front.next;
    const sraSpan* s = src->front.next;
    // The part of the current source span still to be merged. The source is const, so its progress
    // is kept in these two values, and sStart moves right as pieces are consumed.
    int sStart = 0, sEnd = 0;
    if (s != &src->back) {
        sStart = s->start;
        sEnd = s->end;
    }
    auto nextSource = [&] {
        s = s->next;
        if (s != &src->back) {
            sStart = s->start;
            sEnd = s->end;
        }
    };
    while (s != &src->back) {
        if (d == &dest->back) {
            // Appended at the end without merging: the rectangle counts
            // depend on this.
            spanInsertBefore(spanCreate(sStart, sEnd, s->subList), &dest->back);
            nextSource();
        } else if (sEnd <= d->start) {
            // The source piece lies wholly before d. It is inserted with a copy of its own
            // subList, and joined to d if the two touch and hold the same contents.
            spanInsertBefore(spanCreate(sStart, sEnd, s->subList), d);
            mergePrevious(d);
            nextSource();
        } else if (sStart >= d->end) {
            d = d->next;
        } else {
            // From here the two overlap. The source's overhang on the left becomes a span of its
            // own, then d is split at the source's edges so that d covers only common ground. At x
            // level, a destination of 10-20 and a source of 5-30 give a piece 5-10, which merges
            // into d as 5-20; the remaining 20-30 is then appended unmerged, leaving two spans.
            if (sStart < d->start) {
                spanInsertBefore(spanCreate(sStart, d->start, s->subList), d);
                mergePrevious(d);
            }
            // The parts of d outside the source keep copies of the old subList, so they must be
            // split off before listOr below changes it.
            if (sEnd < d->end) {
                spanInsertAfter(spanCreate(sEnd, d->end, d->subList), d);
                d->end = sEnd;
            }
            if (sStart > d->start) {
                spanInsertBefore(spanCreate(d->start, sStart, d->subList), d);
                d->start = sStart;
            }
            listOr(d->subList, s->subList);
            if (d->prev != &dest->front) mergePrevious(d);
            if (d->next != &dest->back) mergeNext(d);
            // The source may reach past d, and the rest then starts at d->end. mergeNext may have
            // moved that end beyond sEnd; the source span is finished in that case, because the
            // absorbed neighbour equals the merged contents and so already includes the source's.
            if (sEnd > d->end) {
                sStart = d->end;
                d = d->next;
            } else {
                nextSource();
            }
        }
    }
}

// --------------------------------------------------------------- difference

bool listSubtract(sraSpanList* dest, const sraSpanList* src) {
    if (!dest || !src) {
        if (!dest && !src) return true;
        rfbErr("sraSpanListSubtract:incompatible spans (only one NULL!)\n");
        return false;
    }
    sraSpan* d = dest->front.next;
    const sraSpan* s = src->front.next;
    while (d != &dest->back && s != &src->back) {
        if (d->start >= s->end) {
            s = s->next;
        } else if (d->end <= s->start) {
            d = d->next;
        } else {
            // Cuts away the parts of d the source does not touch and keeps them with copies of the
            // old subList. For 0-100 minus 30-60, 0-30 goes in before d and 60-100 behind it,
            // leaving d as exactly 30-60.
            if (s->start > d->start) {
                spanInsertBefore(spanCreate(d->start, s->start, d->subList), d);
                d->start = s->start;
            }
            if (s->end < d->end) {
                spanInsertAfter(spanCreate(s->end, d->end, d->subList), d);
                d->end = s->end;
            }
            // An x-span has no subList, so the covered piece is simply removed. A band is removed
            // only when the subtraction leaves it without x-spans. The source span stays current,
            // because it may also cover the next destination span.
            if (!d->subList || !listSubtract(d->subList, s->subList)) {
                sraSpan* next = d->next;
                spanRemoveDestroy(d);
                d = next;
                continue;
            }
            // Subtracting can make a band's contents equal to those of a touching neighbour, so
            // both sides are tried.
            if (d->prev != &dest->front) mergePrevious(d);
            if (d->next != &dest->back) mergeNext(d);
            // Advances whichever side ends first. On a tie the source moves on and d is passed
            // over in a later step.
            if (s->end > d->end)
                d = d->next;
            else
                s = s->next;
        }
    }
    return !listEmpty(dest);
}

// --------------------------------------------------------------------- misc

int listCount(const sraSpanList* list) {
    int n = 0;
    // Only leaves count: two bands holding two and one x-spans give three rectangles.
    for (const sraSpan* s = list->front.next; s != &list->back; s = s->next)
        n += s->subList ? listCount(s->subList) : 1;
    return n;
}

void listPrint(const sraSpanList* list) {
    if (!list) {
        fputs("NULL", stdout);
        return;
    }
    // Bands are printed with their x-spans nested, without a newline: the rectangle from (1,2) to
    // (3,4) prints as [(2-4)[(1-3)]].
    fputc('[', stdout);
    for (const sraSpan* s = list->front.next; s != &list->back; s = s->next) {
        printf("(%d-%d)", s->start, s->end);
        if (s->subList) listPrint(s->subList);
    }
    fputc(']', stdout);
}

// Coordinates saturate instead of wrapping: a wrapped band would break the
// ordering every merge relies on, and signed overflow is undefined.
int addSat(int a, int b) {
    int r;
    // A sum of two ints can overflow only when both have the same sign, so the sign of b alone
    // tells which limit was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT_MAX : INT_MIN;
    return r;
}

int clampInt(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The band level runs in y, the span level below it in x.
bool levelReversed(const sraRgnIterator* it, int pos) {
    // Each nesting level takes two slots of the iterator's stack, so position 0 is the band level
    // and position 2 the span level.
    return (pos % 4 == 0) ? it->reverseY != 0 : it->reverseX != 0;
}

}  // namespace

extern "C" {

// A region is simply a list of bands, so a new list is an empty region; null when memory runs out.
sraRgn* sraRgnCreate(void) { return listCreate(); }

sraRgn* sraRgnCreateRect(int x1, int y1, int x2, int y2) {
    // Builds one band y1-y2 holding one span x1-x2. The corners are stored as given, while the
    // merges expect x1 below x2 and y1 below y2.
    sraRgn* rgn = listCreate();
    if (!rgn) return nullptr;
    sraSpan* band = spanCreate(y1, y2, nullptr);
    sraSpanList* spans = listCreate();
    sraSpan* span = spanCreate(x1, x2, nullptr);
    // Nothing is linked together until all the pieces exist, so each can be freed on its own here,
    // and free ignores those that are null.
    if (!band || !spans || !span) {
        free(span);
        free(spans);
        free(band);
        free(rgn);
        return nullptr;
    }
    spanInsertBefore(span, &spans->back);
    band->subList = spans;
    spanInsertBefore(band, &rgn->back);
    return rgn;
}

sraRgn* sraRgnCreateRgn(const sraRgn* src) { return listDup(src); }

void sraRgnDestroy(sraRgn* rgn) {
    if (rgn) listDestroy(rgn);
}

void sraRgnMakeEmpty(sraRgn* rgn) {
    if (rgn) listMakeEmpty(rgn);
}

// The merges walk the source while they unlink and free destination spans,
// so a region combined with itself is answered without walking it.
rfbBool sraRgnAnd(sraRgn* dst, const sraRgn* src) {
    // A region intersected with itself is unchanged, so only the answer to "is anything left" has
    // to be computed.
    if (dst && dst == src) return listEmpty(dst) ? RFB_FALSE : RFB_TRUE;
    return listAnd(dst, src) ? RFB_TRUE : RFB_FALSE;
}

void sraRgnOr(sraRgn* dst, const sraRgn* src) {
    if (dst && dst == src) return;
    listOr(dst, src);
}

rfbBool sraRgnSubtract(sraRgn* dst, const sraRgn* src) {
    // Subtracting a region from itself leaves nothing, so it is emptied directly and reported as
    // empty.
    if (dst && dst == src) {
        listMakeEmpty(dst);
        return RFB_FALSE;
    }
    return listSubtract(dst, src) ? RFB_TRUE : RFB_FALSE;
}

void sraRgnOffset(sraRgn* dst, int dx, int dy) {
    if (!dst) return;
    // Bands move by dy and their x-spans by dx. Both ends of each span shift alike, so the order
    // is kept and no merge is needed.
    for (sraSpan* band = dst->front.next; band != &dst->back; band = band->next) {
        band->start = addSat(band->start, dy);
        band->end = addSat(band->end, dy);
        if (!band->subList) continue;
        for (sraSpan* s = band->subList->front.next; s != &band->subList->back; s = s->next) {
            s->start = addSat(s->start, dx);
            s->end = addSat(s->end, dx);
        }
    }
}

sraRgn* sraRgnBBox(const sraRgn* src) {
    if (!src || listEmpty(src)) return listCreate();
    // The minima start high and the maxima low, so the first band and span replace them. If no
    // band holds an x-span, x2 stays below x1 and an empty region is returned. Bands 0-10 with x
    // 5-20 and 30-40 with x 0-8 give the box (0,0) to (20,40). The caller owns the result.
    int x1 = INT_MAX, y1 = INT_MAX;
    int x2 = 1 - INT_MAX, y2 = 1 - INT_MAX;
    for (const sraSpan* band = src->front.next; band != &src->back; band = band->next) {
        if (band->start < y1) y1 = band->start;
        if (band->end > y2) y2 = band->end;
        if (!band->subList) continue;
        for (const sraSpan* s = band->subList->front.next; s != &band->subList->back; s = s->next) {
            if (s->start < x1) x1 = s->start;
            if (s->end > x2) x2 = s->end;
        }
    }
    if (y2 >= y1 && x2 >= x1) return sraRgnCreateRect(x1, y1, x2, y2);
    return listCreate();
}

rfbBool sraRgnPopRect(sraRgn* region, sraBox* rect, unsigned long flags) {
    if (!region || listEmpty(region)) return RFB_FALSE;
    // Bit 1 of flags takes the last band instead of the first, and bit 2 the last span within that
    // band, so 3 pops the rectangle at the bottom right.
    sraSpan* band = (flags & 1) ? region->back.prev : region->front.next;
    sraSpanList* spans = band->subList;
    if (!spans || listEmpty(spans)) return RFB_FALSE;
    sraSpan* span = (flags & 2) ? spans->back.prev : spans->front.next;
    rect->x1 = span->start;
    rect->x2 = span->end;
    rect->y1 = band->start;
    rect->y2 = band->end;
    spanRemoveDestroy(span);
    // A band left without spans must go at once; otherwise the next call would pick it and report
    // that nothing is left while other bands remain.
    if (listEmpty(spans)) spanRemoveDestroy(band);
    return RFB_TRUE;
}

int sraRgnCountRects(const sraRgn* rgn) { return rgn ? listCount(rgn) : 0; }

rfbBool sraRgnEmpty(const sraRgn* rgn) {
    return (!rgn || listEmpty(rgn)) ? RFB_TRUE : RFB_FALSE;
}

sraRgnIterator* sraRgnGetIterator(sraRgn* s) {
    sraRgnIterator* it = static_cast<sraRgnIterator*>(malloc(sizeof(sraRgnIterator)));
    if (!it) return nullptr;
    // sPtrs is a stack with two entries per level: the current span and the sentinel that ends
    // that level. Four slots are enough for bands and their x-spans. The entries point into the
    // region itself, so it must not be changed or destroyed while the iterator is in use.
    it->ptrSize = 4;
    it->sPtrs = static_cast<sraSpan**>(malloc(sizeof(sraSpan*) * it->ptrSize));
    if (!it->sPtrs) {
        free(it);
        return nullptr;
    }
    it->ptrPos = 0;
    it->reverseX = RFB_FALSE;
    it->reverseY = RFB_FALSE;
    // Starting on the front sentinel makes the first step land on the first band, or end at once
    // if the region is empty.
    it->sPtrs[0] = &s->front;
    it->sPtrs[1] = &s->back;
    return it;
}

sraRgnIterator* sraRgnGetReverseIterator(sraRgn* s, rfbBool reverseX, rfbBool reverseY) {
    sraRgnIterator* it = sraRgnGetIterator(s);
    if (!it) return nullptr;
    // Only the band pair is turned round here; the x pair is set up in sraRgnIteratorNext each
    // time it enters a band.
    if (reverseY) {
        it->sPtrs[0] = &s->back;
        it->sPtrs[1] = &s->front;
    }
    it->reverseX = reverseX;
    it->reverseY = reverseY;
    return it;
}

rfbBool sraRgnIteratorNext(sraRgnIterator* i, sraBox* r) {
    // A finished iterator stays finished (its position is below the stack).
    if (i->ptrPos < 0) return RFB_FALSE;
    for (;;) {
        int pos = i->ptrPos;
        sraSpan* cur = i->sPtrs[pos];
        sraSpan* next = levelReversed(i, pos) ? cur->prev : cur->next;
        // This level is used up, so its pair is dropped and the level above moves on. From the
        // band level the position falls to -2, which marks the iterator as finished.
        if (next == i->sPtrs[pos + 1]) {
            i->ptrPos -= 2;
            if (i->ptrPos < 0) return RFB_FALSE;
            continue;
        }
        i->sPtrs[pos] = next;
        // No subList means an x-span has been reached, and with it a complete rectangle.
        if (!next->subList) break;
        // The next level uses slots pos + 2 and pos + 3, so pos + 4 slots are needed. At the band
        // level that is exactly the initial four.
        if (pos + 4 > i->ptrSize) {
            sraSpan** grown = static_cast<sraSpan**>(
                realloc(i->sPtrs, sizeof(sraSpan*) * (i->ptrSize + 8)));
            // After a failed realloc the old stack is still valid and still held in sPtrs, so
            // sraRgnReleaseIterator can free it.
            if (!grown) return RFB_FALSE;
            i->sPtrs = grown;
            i->ptrSize += 8;
        }
        // Descend with the sentinel as the current span so that the next
        // step lands on the first span (or leaves an empty list at once).
        sraSpanList* sub = next->subList;
        i->ptrPos = pos + 2;
        if (levelReversed(i, i->ptrPos)) {
            i->sPtrs[i->ptrPos] = &sub->back;
            i->sPtrs[i->ptrPos + 1] = &sub->front;
        } else {
            i->sPtrs[i->ptrPos] = &sub->front;
            i->sPtrs[i->ptrPos + 1] = &sub->back;
        }
    }
    // A rectangle can only be read at the x level; a band without a subList would stop the loop at
    // position 0.
    if (i->ptrPos % 4 != 2) {
        rfbErr("sraRgnIteratorNext: offset is wrong (%d%%4!=2)\n", i->ptrPos);
        return RFB_FALSE;
    }
    const sraSpan* band = i->sPtrs[i->ptrPos - 2];
    const sraSpan* span = i->sPtrs[i->ptrPos];
    r->y1 = band->start;
    r->y2 = band->end;
    r->x1 = span->start;
    r->x2 = span->end;
    return RFB_TRUE;
}

// Frees the stack and the iterator only; the region is left untouched.
void sraRgnReleaseIterator(sraRgnIterator* i) {
    if (!i) return;
    free(i->sPtrs);
    free(i);
}

void sraRgnPrint(const sraRgn* s) { listPrint(s); }

sraSpanList* sraSpanListDup(const sraSpanList* src) { return listDup(src); }

void sraSpanListDestroy(sraSpanList* list) {
    if (list) listDestroy(list);
}

rfbBool sraClipRect(int* x, int* y, int* w, int* h, int cx, int cy, int cw, int ch) {
    // 64-bit intermediates: same results, no overflow at the int limits.
    long long X = *x, Y = *y, W = *w, H = *h;
    // Moving the left edge to the clip edge costs the same amount of width. With x -5 and w 20 in
    // a clip of 0 to 10, X becomes 0 and W 15, which the right-hand test then cuts to 10.
    if (X < cx) {
        W -= cx - X;
        X = cx;
    }
    if (Y < cy) {
        H -= cy - Y;
        Y = cy;
    }
    // A rectangle starting beyond the clip gets a negative width here: x 15 in a clip of 0 to 10
    // gives -5. The values are stored even so, and the result is false.
    if (X + W > static_cast<long long>(cx) + cw) W = static_cast<long long>(cx) + cw - X;
    if (Y + H > static_cast<long long>(cy) + ch) H = static_cast<long long>(cy) + ch - Y;
    *x = clampInt(X);
    *y = clampInt(Y);
    *w = clampInt(W);
    *h = clampInt(H);
    return (*w > 0 && *h > 0) ? RFB_TRUE : RFB_FALSE;
}

rfbBool sraClipRect2(int* x, int* y, int* x2, int* y2, int cx, int cy, int cx2, int cy2) {
    long long X = *x, Y = *y, X2 = *x2, Y2 = *y2;
    // Unlike sraClipRect, this moves a rectangle lying wholly outside to a one-pixel strip along
    // the nearest edge: 30-40 in a clip of 0-10 becomes 9-10, and -20 to -10 becomes 0-1. A true
    // result therefore does not mean that the two overlapped; false comes from an empty clip area
    // or from inverted corners.
    if (X < cx) X = cx;
    if (Y < cy) Y = cy;
    if (X >= cx2) X = static_cast<long long>(cx2) - 1;
    if (Y >= cy2) Y = static_cast<long long>(cy2) - 1;
    if (X2 <= cx) X2 = static_cast<long long>(cx) + 1;
    if (Y2 <= cy) Y2 = static_cast<long long>(cy) + 1;
    if (X2 > cx2) X2 = cx2;
    if (Y2 > cy2) Y2 = cy2;
    *x = clampInt(X);
    *y = clampInt(Y);
    *x2 = clampInt(X2);
    *y2 = clampInt(Y2);
    return (*x < *x2 && *y < *y2) ? RFB_TRUE : RFB_FALSE;
}

}  // extern "C"
