// Forwarding exports: branch through the host's callback slot with argument
// registers and stack untouched, so variadic argument lists pass through.
// An empty slot returns 0. Only x16 (IP0, the intra-procedure scratch
// register) is touched.

    .text

.macro FORWARDER name, offset
    .globl \name
    .type \name, %function
    .p2align 2
\name:
    .cfi_startproc
    adrp x16, cx_fips_mode_handlers
    add x16, x16, :lo12:cx_fips_mode_handlers
    ldr x16, [x16, #\offset]
    cbz x16, 1f
    br x16
1:
    mov w0, #0
    ret
    .cfi_endproc
    .size \name, .-\name
.endm

    FORWARDER CypFipsEnterErrorMode, 0
    FORWARDER CypFipsLogA, 8
    FORWARDER CypFipsLogW, 16
    FORWARDER CypFipsMsgA, 24
    FORWARDER CypFipsMsgW, 32

    .section .note.GNU-stack,"",%progbits
