#!/usr/bin/env python3
"""A simulated Tarvo robot on the far end of a pseudo terminal.

It plays the robot's serial bootloader: it answers the greeting "Flash" with "TARVO",
takes 67-byte frames (page number, 64 bytes, CRC-16/ARC low byte first), writes a page
whose CRC is right and answers "OK" (else "CK"), and treats page 255 as the end frame,
which it does not answer. After an end frame it waits for the next greeting, like a
robot that was switched on again; its flash memory stays.

With --baud the line is emulated: a byte is taken only after its line time has passed
(10 bits per byte) and a reply becomes readable after its own line time.

With --hang-up-after-pages N it is switched off once it has answered N pages: it ends
and the line hangs up, as when a cable is pulled in the middle of a flash.

On stdout, one line per event: "READY <slave path>", "RX <n>" for n bytes taken,
"GREETING", "PAGE <n> OK|CK", "END <count>", "HANG UP". At every end frame and at a hang-up
the memory (8192 bytes, 0xFF where never written) goes to --memory; with --keep-memory
the robot starts with the memory that file holds, as a robot switched on again does.
"""
import argparse
import os
import select
import signal
import sys
import termios
import time
import tty

PAGE = 64
FRAME = 67


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Robot:
    def __init__(self, args):
        self.args = args
        self.memory = bytearray(b"\xff" * 8192)
        self.buf = bytearray()
        self.connected = False
        self.ends = 0
        self.byte_time = 10.0 / args.baud if args.baud else 0.0
        self.line_free = 0.0  # when the robot's receiving line is idle again
        self.started = time.monotonic()
        self.answers = 0
        self.pages = 0
        if args.keep_memory and args.memory and os.path.exists(args.memory):
            with open(args.memory, "rb") as f:
                kept = f.read(8192)
            self.memory[:len(kept)] = kept

    def say(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def reply(self, master, data, arrived):
        # The answer leaves once the request is in, and is read after its own line time.
        if self.byte_time:
            due = arrived + len(data) * self.byte_time
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        elif self.args.reply_delay_ms:
            time.sleep(self.args.reply_delay_ms / 1000.0)
        os.write(master, data)

    def take(self, master, chunk):
        now = time.monotonic()
        self.say("RX %d" % len(chunk))
        for b in chunk:
            if self.byte_time:
                self.line_free = max(self.line_free, now) + self.byte_time
                arrived = self.line_free
            else:
                arrived = now
            self.buf.append(b)
            self.step(master, arrived)

    def step(self, master, arrived):
        # Greetings come until the driver has read an answer; later ones are taken too,
        # as long as what came so far can still be one.
        if not self.connected or b"Flash".startswith(bytes(self.buf[:5])):
            if b"Flash".startswith(bytes(self.buf[:5])):
                if len(self.buf) < 5:
                    return
                del self.buf[:5]
                self.say("GREETING")
                if (time.monotonic() - self.started) * 1000 >= self.args.switch_on_ms:
                    self.reply(master, self.args.greeting.encode(), arrived)
                    self.connected = True
                return
            if not self.connected:
                del self.buf[:1]
                return
        if len(self.buf) < FRAME:
            return
        frame = bytes(self.buf[:FRAME])
        del self.buf[:FRAME]
        page = frame[0]
        if page == 255:
            self.ends += 1
            self.wait_until(arrived)
            self.save_memory()
            self.connected = False
            self.say("END %d" % self.ends)
            return
        ok = crc16_arc(frame[:65]) == frame[65] | frame[66] << 8 and page < 128
        if ok:
            self.memory[page * PAGE:(page + 1) * PAGE] = frame[1:65]
        self.wait_until(arrived)
        self.say("PAGE %d %s" % (page, "OK" if ok else "CK"))
        self.reply(master, b"OK" if ok else b"CK", arrived)
        self.pages += 1
        if self.args.hang_up_after_pages and self.pages >= self.args.hang_up_after_pages:
            self.save_memory()
            self.say("HANG UP")
            sys.exit(0)

    def save_memory(self):
        if not self.args.memory:
            return
        tmp = self.args.memory + ".tmp"
        with open(tmp, "wb") as f:
            f.write(self.memory)
        os.replace(tmp, self.args.memory)

    def wait_until(self, t):
        delay = t - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--baud", type=int, default=0, help="emulate the line at this rate (0: no pacing)")
    p.add_argument("--memory", help="file that receives the memory at every end frame")
    p.add_argument("--switch-on-ms", type=int, default=0, help="greetings before this go unanswered")
    p.add_argument("--greeting", default="TARVO")
    p.add_argument("--reply-delay-ms", type=float, default=2.0, help="answer delay without pacing")
    p.add_argument("--hang-up-after-pages", type=int, default=0, help="switched off after answering this many pages")
    p.add_argument("--keep-memory", action="store_true", help="start with the memory that --memory holds")
    args = p.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    robot = Robot(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    robot.say("READY " + os.ttyname(slave))
    # The slave stays open here so that the line does not hang up between the driver's opens.
    while True:
        r, _, _ = select.select([master, sys.stdin], [], [])
        if sys.stdin in r:
            if not os.read(sys.stdin.fileno(), 4096):
                break
        if master in r:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if chunk:
                robot.take(master, chunk)


if __name__ == "__main__":
    main()
