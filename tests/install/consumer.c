/*
 * Uses the server and client libraries in one program, exiting 0 only if a screen is created and
 * both DES routines agree on the output bytes compared.
 */
#include <stdio.h>

#include <rastra/rfb.h>
#include <rastra/rfbclient.h>

int main(void) {
    rfbLogEnable(0);
    rfbScreen* screen = rfbGetScreen(NULL, NULL, 16, 16, 8, 3, 4);
    if (!screen) return 1;
    unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char a[8] = {0}, b[8] = {0};
    rfbDesKey(key, EN0);
    rfbDes(a, a);
    rfbClientDesKey(key, EN0);
    rfbClientDes(b, b);
    int same = a[0] == b[0] && a[7] == b[7];
    rfbScreenCleanup(screen);
    if (!same) return 1;
    puts("consumer ok");
    return 0;
}
