// The launchers linked at build time (launcher/CMakeLists.txt, and
// cmake/Aarch64Launcher.cmake for aarch64), each embedded whole;
// TORVEL_PREBUILT_LAUNCHER and TORVEL_PREBUILT_AARCH64_LAUNCHER are their
// paths in the build tree.
	.section .rodata.torvel_prebuilt_launcher,"a",@progbits
	.balign 16
	.globl torvel_prebuilt_launcher_x86_64_start
	.hidden torvel_prebuilt_launcher_x86_64_start
torvel_prebuilt_launcher_x86_64_start:
	.incbin TORVEL_PREBUILT_LAUNCHER
	.globl torvel_prebuilt_launcher_x86_64_end
	.hidden torvel_prebuilt_launcher_x86_64_end
torvel_prebuilt_launcher_x86_64_end:

	.balign 16
	.globl torvel_prebuilt_launcher_aarch64_start
	.hidden torvel_prebuilt_launcher_aarch64_start
torvel_prebuilt_launcher_aarch64_start:
	.incbin TORVEL_PREBUILT_AARCH64_LAUNCHER
	.globl torvel_prebuilt_launcher_aarch64_end
	.hidden torvel_prebuilt_launcher_aarch64_end
torvel_prebuilt_launcher_aarch64_end:

	.section .note.GNU-stack,"",@progbits
