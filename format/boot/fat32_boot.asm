; Boot program of the FAT32 volumes the writer lays out.
;
; Assembled as one 1024-byte image of two sectors as they lie in memory:
;   bytes    0 ..  511  boot sector (sector 0 of the volume). Only bytes
;                       90 .. 509 are taken from here; the writer fills the
;                       jump, the BPB and the signature itself.
;   bytes  512 .. 1023  boot-record sector 2, ending in 55 AA.
;
; The BIOS (or a partition-table boot program) loads the boot sector at
; 0000:7C00 with the drive in DL. Part one reads boot-record sector 2
; (HiddSec + 2) to 0000:7E00, right behind itself, and runs it. Part two
; walks the root directory from the BPB (first data sector = HiddSec +
; RsvdSecCnt + NumFATs * FATSz32, cluster chain from RootClus through FAT 1)
; looking for the loader file BOOTLOAD.BIN. When it finds it, the loader's
; first cluster is read to 1000:0000 and started with the drive in DL.
; Otherwise it shows "Invalid system disk"; a failed read shows "Disk I/O
; error". Either message is followed by "Replace the disk, and then press any
; key"; a key press then hands back to the BIOS (int 19h).
;
; Sectors are read with the int 13h extensions when the BIOS has them, else
; by cylinder/head/sector from BPB_SecPerTrk and BPB_NumHeads. Sector sizes
; up to 4096 bytes fit the buffers below.

bits 16
cpu 386
org 0x7C00

; BPB fields, as the boot sector lies in memory.
BPB_BytsPerSec  equ 0x7C0B
BPB_SecPerClus  equ 0x7C0D
BPB_RsvdSecCnt  equ 0x7C0E
BPB_NumFATs     equ 0x7C10
BPB_SecPerTrk   equ 0x7C18
BPB_NumHeads    equ 0x7C1A
BPB_HiddSec     equ 0x7C1C
BPB_FATSz32     equ 0x7C24
BPB_RootClus    equ 0x7C2C
; BS_DrvNum and BS_Reserved1 are reused in memory: the drive the BIOS booted
; from, and 1 when the int 13h extensions are present.
BootDrive       equ 0x7C40
UseExtensions   equ 0x7C41

Stage2          equ 0x7E00
SectorBuffer    equ 0x9000       ; one directory or FAT sector, up to 4096 bytes
LoaderSegment   equ 0x1000
MaxDirClusters  equ 1024         ; a looping chain ends the search

; ---------------------------------------------------------------- sector 0
boot_sector:
        jmp short start
        nop
        times 90 - ($ - $$) db 0 ; OEM name and BPB, written by the writer

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov [BootDrive], dl
        mov byte [UseExtensions], 0
        mov ah, 0x41             ; int 13h extensions present?
        mov bx, 0x55AA
        int 0x13
        jc .read_stage2
        cmp bx, 0xAA55
        jne .read_stage2
        test cl, 1               ; packet-based access supported
        jz .read_stage2
        inc byte [UseExtensions]
.read_stage2:
        mov eax, [BPB_HiddSec]
        add eax, 2
        mov bx, Stage2
        call read_sector
        jc disk_error
        cmp word [Stage2 + 510], 0xAA55
        jne invalid_disk
        jmp stage2

; Reads the sector with the absolute number EAX to ES:BX.
; Carry set when the read failed. Keeps every register.
read_sector:
        pushad
        mov bp, sp
        cmp byte [UseExtensions], 0
        je .chs
        push dword 0             ; disk address packet: LBA bits 32..63
        push eax                 ; LBA bits 0..31
        push es                  ; buffer segment
        push bx                  ; buffer offset
        push word 1              ; one sector
        push word 16             ; packet size
        mov si, sp
        mov dl, [BootDrive]
        mov ah, 0x42
        int 0x13
        jmp .done
.chs:
        movzx ecx, word [BPB_SecPerTrk]
        jecxz .fail
        xor edx, edx
        div ecx                  ; EAX = track, EDX = sector - 1
        inc dx
        cmp dx, 63
        ja .fail
        mov di, dx
        movzx ecx, word [BPB_NumHeads]
        jecxz .fail
        xor edx, edx
        div ecx                  ; EAX = cylinder, EDX = head
        cmp eax, 1023
        ja .fail
        cmp dx, 255
        ja .fail
        mov dh, dl               ; head
        mov ch, al               ; cylinder bits 0..7
        shl ah, 6
        mov cl, ah               ; cylinder bits 8..9
        mov ax, di
        or cl, al                ; sector
        mov dl, [BootDrive]
        mov ax, 0x0201
        int 0x13
        jmp .done
.fail:
        stc
.done:
        mov sp, bp
        popad
        ret

; Prints the NUL-terminated text at DS:SI on the screen.
print:
        lodsb
        test al, al
        jz .end
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp print
.end:
        ret

disk_error:
        mov si, msg_disk_error
        jmp fail
invalid_disk:
        mov si, msg_invalid
fail:
        call print
        mov si, msg_replace
        call print
        xor ax, ax
        int 0x16                 ; wait for a key
        int 0x19                 ; and hand back to the BIOS

msg_invalid     db 13, 10, "Invalid system disk", 0
msg_disk_error  db 13, 10, "Disk I/O error", 0
msg_replace     db 13, 10, "Replace the disk, and then press any key", 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---------------------------------------------------------- sector 2
stage2:
        movzx eax, byte [BPB_NumFATs]
        mul dword [BPB_FATSz32]
        movzx ecx, word [BPB_RsvdSecCnt]
        add eax, ecx
        add eax, [BPB_HiddSec]
        mov [data_start], eax
        mov word [clusters_left], MaxDirClusters
        mov eax, [BPB_RootClus]

.directory_cluster:
        call check_cluster
        mov [cluster], eax
        call cluster_to_sector
        movzx cx, byte [BPB_SecPerClus]
.directory_sector:
        push cx
        mov bx, SectorBuffer
        call read_sector
        jc disk_error
        mov di, SectorBuffer
        mov cx, [BPB_BytsPerSec]
        shr cx, 5                ; 32-byte entries per sector
.entry:
        cmp byte [di], 0         ; end of the directory
        je invalid_disk
        cmp byte [di], 0xE5      ; deleted entry
        je .next_entry
        test byte [di + 11], 0x18 ; volume label or directory
        jnz .next_entry
        push cx
        push di
        mov si, loader_name
        mov cx, 11
        repe cmpsb
        pop di
        pop cx
        je found_loader
.next_entry:
        add di, 32
        loop .entry
        pop cx
        inc eax
        loop .directory_sector

        mov eax, [cluster]
        call next_cluster
        jc disk_error
        dec word [clusters_left]
        jz invalid_disk
        jmp .directory_cluster

; The directory entry at DI names the loader: read its first cluster to
; LoaderSegment:0000 and start it.
found_loader:
        mov ax, [di + 20]        ; first cluster, high word
        shl eax, 16
        mov ax, [di + 26]        ; low word
        call check_cluster
        call cluster_to_sector
        movzx cx, byte [BPB_SecPerClus]
        mov bx, LoaderSegment
        mov es, bx
        xor bx, bx
.load:
        call read_sector
        jc disk_error
        inc eax
        add bx, [BPB_BytsPerSec]
        loop .load
        mov dl, [BootDrive]
        jmp LoaderSegment:0

; A cluster number in EAX that can hold data (2 .. 0x0FFFFFF6); anything
; else ends the search.
check_cluster:
        cmp eax, 2
        jb invalid_disk
        cmp eax, 0x0FFFFFF7
        jae invalid_disk
        ret

; EAX: cluster number -> absolute number of its first sector.
cluster_to_sector:
        sub eax, 2
        movzx ecx, byte [BPB_SecPerClus]
        mul ecx
        add eax, [data_start]
        ret

; EAX: cluster number -> its FAT 1 entry (28 bits). Carry set on a read error.
next_cluster:
        shl eax, 2
        movzx ecx, word [BPB_BytsPerSec]
        xor edx, edx
        div ecx                  ; EAX = FAT sector, EDX = byte offset in it
        movzx ecx, word [BPB_RsvdSecCnt]
        add eax, ecx
        add eax, [BPB_HiddSec]
        mov bx, SectorBuffer
        call read_sector
        jc .end
        mov si, dx
        mov eax, [SectorBuffer + si]
        and eax, 0x0FFFFFFF
.end:
        ret

loader_name     db "BOOTLOADBIN"

; Working values, filled at run time.
data_start      dd 0
cluster         dd 0
clusters_left   dw 0

        times 1024 - 2 - ($ - $$) db 0
        dw 0xAA55
