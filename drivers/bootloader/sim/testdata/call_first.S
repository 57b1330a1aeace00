/* A program whose first instruction is a CALL (built without the start files). */
  .text
  .global main
main:
  call main
