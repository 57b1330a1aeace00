/* A library-shaped object for another machine: it carries the note, but is AVR code. */
struct note {
  unsigned long namesz, descsz, type;
  char name[8], desc[8];
};
__attribute__((section(".note.mvVM"), used)) const struct note fix_avr_note = {5, 6, 1, "mvVM", "mvVMSl"};
int mvVM(void) { return 0; }
