// The direct stack switch of work_item_context.h.
#include "work_item_context.h"

#if defined(VANTREL_DIRECT_STACK_SWITCH)
// x86-64 System V: rbx, rbp and r12-r15 are the callee-saved registers; the
// switch is a call, so everything else is the caller's to keep.
asm(R"(
    .text
    .p2align 4
    .globl vantrel_switch_stack
    .hidden vantrel_switch_stack
    .type vantrel_switch_stack, @function
vantrel_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rcx
    jmpq *%rcx
    .size vantrel_switch_stack, .-vantrel_switch_stack

    .p2align 4
    .globl vantrel_context_trampoline
    .hidden vantrel_context_trampoline
    .type vantrel_context_trampoline, @function
vantrel_context_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size vantrel_context_trampoline, .-vantrel_context_trampoline
)");
#endif
