/* A program whose flash image is as large as FILL_BLOCKS blocks of constant data make
   it: the image sizes the ISP tests need, from the real tool chain. */
#include <avr/io.h>
#include <avr/pgmspace.h>

#ifndef FILL_BLOCKS
#define FILL_BLOCKS 0
#endif

#define BLOCK(n) \
  __attribute__((used)) const unsigned char block##n[30000] PROGMEM = {n + 1, 2, 3, [29999] = 0x5A};

#if FILL_BLOCKS > 0
BLOCK(0)
#endif
#if FILL_BLOCKS > 1
BLOCK(1)
#endif
#if FILL_BLOCKS > 2
BLOCK(2)
#endif
#if FILL_BLOCKS > 3
BLOCK(3)
#endif
#if FILL_BLOCKS > 4
BLOCK(4)
#endif

volatile unsigned char counter;

int main(void) {
  for (;;) counter++;
}
