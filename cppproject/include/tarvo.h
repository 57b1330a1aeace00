/*
 * tarvo.h - the header of a Tarvo robot program.
 *
 * This is the place for the robot's own header: what the robot's wiring gives names to
 * (its motors, sensors and LEDs) belongs here, beside the program, where every project
 * finds it through "#include <tarvo.h>". Until then it brings in what a robot program
 * needs from avr-libc.
 */
#ifndef TARVO_H
#define TARVO_H

/* The makefile passes the clock; util/delay.h needs one to count its delays. */
#ifndef F_CPU
#define F_CPU 8000000UL
#endif

/* A build for another processor or clock still works, but not on TARVO as it comes. */
#if defined(__AVR__) && !defined(__AVR_ATmega8__)
#warning "TARVO's processor is an ATmega8L: set MCU = atmega8 in the build configuration"
#endif
#if F_CPU != 8000000UL
#warning "TARVO runs at 8 MHz: set F_CPU = 8000000UL in the build configuration"
#endif

#include <avr/io.h>
#include <stdint.h>
#include <util/delay.h>

#endif /* TARVO_H */
