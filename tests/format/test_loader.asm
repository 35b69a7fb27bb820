; A stand-in for an operating-system loader, for the boot test: the boot
; program loads it as BOOTLOAD.BIN to 1000:0000 and starts it; it prints a
; line and halts.
bits 16
org 0
        mov ax, cs
        mov ds, ax
        mov si, message
.next:
        lodsb
        test al, al
        jz .halt
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp .next
.halt:
        hlt
        jmp .halt
message db 13, 10, "Tarvo test loader running", 0
