// Forwarding exports: jump through the host's callback slot with registers
// and stack untouched, so any argument list (variadic included, with %al
// holding the vector-register count) reaches the callback as the caller
// built it. An empty slot returns 0. %r11 is the only register touched: it is
// caller-saved and never carries an argument.

    .text

.macro FORWARDER name, offset
    .globl \name
    .type \name, @function
    .p2align 4
\name:
    .cfi_startproc
    movq cx_fips_mode_handlers+\offset(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size \name, .-\name
.endm

    FORWARDER CypFipsEnterErrorMode, 0
    FORWARDER CypFipsLogA, 8
    FORWARDER CypFipsLogW, 16
    FORWARDER CypFipsMsgA, 24
    FORWARDER CypFipsMsgW, 32

    .section .note.GNU-stack,"",@progbits
