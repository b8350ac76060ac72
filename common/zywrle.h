// ZYWRLE wavelet transform of one tile (at most 64x64 pixels).
//
// The server replaces a tile that ZRLE would send raw by quantised wavelet
// coefficients packed into pixels of the same format (analysis); the viewer
// turns such a decoded tile back into a picture (synthesis).  Level is 1, 2
// or 3.  The stride is in pixels.  work holds w*h ints.  Source and
// destination may be the same pixels.  Each function returns dst, or null
// (and changes nothing) when the tile has no aligned part at that level,
// that is when w or h is below 2^level, or when the level is out of range;
// the synthesis also when w or h is above 64.
//
// The server library exports the analysis functions, the client library
// the synthesis functions.
#ifndef RASTRA_COMMON_ZYWRLE_H
#define RASTRA_COMMON_ZYWRLE_H

#ifdef __cplusplus
extern "C" {
#endif

// 16-bit pixels with 5-5-5 colour bits (red at bit 10), read little- or
// big-endian.
void* zywrleAnalyze15LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleAnalyze15BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
// 16-bit pixels with 5-6-5 colour bits (red at bit 11).
void* zywrleAnalyze16LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleAnalyze16BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
// 32-bit pixels: LE takes red, green, blue from memory bytes 2, 1, 0;
// BE from bytes 1, 2, 3.  The fourth byte of a pixel is never written.
void* zywrleAnalyze32LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleAnalyze32BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);

// The inverse of the analysis of the same layout: each undoes only its own
// counterpart, so a viewer picks the one the server picks for its format.
void* zywrleSynthesize15LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleSynthesize15BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleSynthesize16LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleSynthesize16BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleSynthesize32LE(void* dst, const void* src, int w, int h, int stride, int level, int* work);
void* zywrleSynthesize32BE(void* dst, const void* src, int w, int h, int stride, int level, int* work);

#ifdef __cplusplus
}
#endif

#endif
