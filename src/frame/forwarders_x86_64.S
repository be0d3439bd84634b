// Forwarding exports: jump through the host's callback slot with registers
// and stack untouched, so any argument list (variadic included, with %al
// holding the vector-register count on System V) reaches the callback as the
// caller built it. An empty slot returns 0. %r11 is the only register
// touched: it is caller-saved and never carries an argument, under the
// System V and the Windows x64 conventions alike. On Windows (PE/COFF) the
// stubs are leaf code that never moves %rsp, so they need no unwind data.

    .text

.macro FORWARDER name, offset
    .globl \name
#ifdef _WIN32
    .def \name; .scl 2; .type 32; .endef
#else
    .type \name, @function
#endif
    .p2align 4
\name:
#ifndef _WIN32
    .cfi_startproc
#endif
    movq cx_fips_mode_handlers+\offset(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:
    xorl %eax, %eax
    ret
#ifndef _WIN32
    .cfi_endproc
    .size \name, .-\name
#endif
.endm

    FORWARDER CypFipsEnterErrorMode, 0
    FORWARDER CypFipsLogA, 8
    FORWARDER CypFipsLogW, 16
    FORWARDER CypFipsMsgA, 24
    FORWARDER CypFipsMsgW, 32

#ifndef _WIN32
    .section .note.GNU-stack,"",@progbits
#endif
