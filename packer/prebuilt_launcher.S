// The launcher linked at build time (launcher/CMakeLists.txt), embedded
// whole; TORVEL_PREBUILT_LAUNCHER is its path in the build tree.
	.section .rodata.torvel_prebuilt_launcher,"a",@progbits
	.balign 16
	.globl torvel_prebuilt_launcher_start
	.hidden torvel_prebuilt_launcher_start
torvel_prebuilt_launcher_start:
	.incbin TORVEL_PREBUILT_LAUNCHER
	.globl torvel_prebuilt_launcher_end
	.hidden torvel_prebuilt_launcher_end
torvel_prebuilt_launcher_end:

	.section .note.GNU-stack,"",@progbits
