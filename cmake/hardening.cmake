# The hardening that Debian's dpkg-buildflags gives every package, for the
# tool's own code: patch lists come from strangers, so the reader meets
# untrusted input. Targets link quorvane_hardening privately; the executable
# also takes QUORVANE_HARDENING_LINK_OPTIONS. A flag the compiler or linker
# lacks is left out, so the cross builds take what their target has.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

add_library(quorvane_hardening INTERFACE)
set(QUORVANE_HARDENING_LINK_OPTIONS "")

# Sanitizer builds stay as they are: AddressSanitizer replaces the checks that
# fortified functions and stack canaries make, and finds more.
if(NOT QUORVANE_HARDEN OR QUORVANE_SANITIZE)
    return()
endif()

# Calls with a format that is not a literal are errors, not warnings.
target_compile_options(quorvane_hardening INTERFACE -Wformat -Werror=format-security)

check_cxx_compiler_flag(-fstack-protector-strong QUORVANE_CXX_HAS_STACK_PROTECTOR_STRONG)
if(QUORVANE_CXX_HAS_STACK_PROTECTOR_STRONG)
    target_compile_options(quorvane_hardening INTERFACE -fstack-protector-strong)
    if(MINGW)
        # mingw-w64's canary check lives in GCC's libssp, linked statically
        # into the .exe when the link is given the flag too. A toolchain
        # without libssp stops here with a message, not in a later link.
        check_linker_flag(CXX -fstack-protector-strong QUORVANE_LINKER_HAS_STACK_PROTECTOR)
        if(NOT QUORVANE_LINKER_HAS_STACK_PROTECTOR)
            message(FATAL_ERROR "mingw-w64 cannot link -fstack-protector-strong (libssp missing); "
                                "configure with -DQUORVANE_HARDEN=OFF to build without it")
        endif()
        list(APPEND QUORVANE_HARDENING_LINK_OPTIONS -fstack-protector-strong)
    endif()
endif()

if(NOT WIN32)
    # Windows probes every large stack frame (__chkstk) already; on ELF
    # targets the compiler must be asked to.
    check_cxx_compiler_flag(-fstack-clash-protection QUORVANE_CXX_HAS_STACK_CLASH_PROTECTION)
    if(QUORVANE_CXX_HAS_STACK_CLASH_PROTECTION)
        target_compile_options(quorvane_hardening INTERFACE -fstack-clash-protection)
    endif()
    # Indirect branch tracking and shadow stacks on x86 (CET); other
    # processors have no such flag.
    check_cxx_compiler_flag(-fcf-protection QUORVANE_CXX_HAS_CF_PROTECTION)
    if(QUORVANE_CXX_HAS_CF_PROTECTION)
        target_compile_options(quorvane_hardening INTERFACE -fcf-protection)
    endif()

    # Level 3 also checks sizes known only at run time; compilers without
    # __builtin_dynamic_object_size get level 2. Either needs optimisation
    # (glibc warns without it, an error under -Werror), so a Debug build has
    # none, nor a build with no type. -U first: some compilers define it
    # themselves.
    check_cxx_source_compiles([[
        #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
        #error no dynamic object size
        #endif
        int main() { return 0; }]] QUORVANE_CXX_HAS_DYNAMIC_OBJECT_SIZE)
    if(QUORVANE_CXX_HAS_DYNAMIC_OBJECT_SIZE)
        set(fortify_level 3)
    else()
        set(fortify_level 2)
    endif()
    set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
    target_compile_options(quorvane_hardening INTERFACE
        $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=${fortify_level}>)

    # Relocated data read-only once the start-up code has relocated it, and
    # every relocation done then.
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" QUORVANE_LINKER_HAS_RELRO_NOW)
    if(QUORVANE_LINKER_HAS_RELRO_NOW)
        list(APPEND QUORVANE_HARDENING_LINK_OPTIONS "LINKER:-z,relro,-z,now")
    endif()
endif()
