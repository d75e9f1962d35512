#include "build_config.h"

// The trusted root certificates, fixed into the binary so that the operating
// system's store is never consulted at run time.
        .section .rodata
        .global qvx_ca_bundle_begin
        .global qvx_ca_bundle_end
qvx_ca_bundle_begin:
        .incbin QVX_CA_BUNDLE_PATH
qvx_ca_bundle_end:
        .byte 0
        .section .note.GNU-stack,"",@progbits
