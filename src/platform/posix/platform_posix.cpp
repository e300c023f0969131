// The platform layer on POSIX systems (Linux): raw descriptors, anonymous
// memory mappings and the signal mask.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// Largest request handed to one read or write call; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

int descriptor(FileHandle file) {
    return static_cast<int>(file);
}

sigset_t held_signal_mask;
bool interrupts_held = false;

}  // namespace

SystemError last_system_error() {
    return errno;
}

BlockOutcome allocate_zeroed(std::size_t size) {
    // Anonymous pages are zero when first touched, so the block needs no fill
    // and untouched pages cost nothing.
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return {nullptr, last_system_error()};
    }
    return {static_cast<unsigned char*>(block), 0};
}

void free_block(unsigned char* block, std::size_t size) {
    if (block != nullptr) {
        munmap(block, size);
    }
}

static OpenOutcome open_existing(const char* name, int flags) {
    for (;;) {
        int fd = open(name, flags | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            return {fd, 0};
        }
        SystemError code = last_system_error();
        if (code != EINTR) {
            return {NO_FILE, code};
        }
    }
}

OpenOutcome open_for_reading(const char* name) {
    return open_existing(name, O_RDONLY);
}

OpenOutcome open_for_rewriting(const char* name) {
    // No O_CREAT and no O_TRUNC: the file keeps its length and its content
    // until each byte is overwritten, so a write that fails partway loses nothing.
    return open_existing(name, O_WRONLY);
}

ReadOutcome read_fully(FileHandle file, unsigned char* buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        std::size_t request = capacity - total;
        if (request > MAX_TRANSFER) {
            request = MAX_TRANSFER;
        }
        ssize_t n = read(descriptor(file), buffer + total, request);
        if (n < 0) {
            SystemError code = last_system_error();
            if (code == EINTR) {
                continue;
            }
            return {false, total, code};
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return {true, total, 0};
}

Outcome write_fully(FileHandle file, const unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t request = size - done;
        if (request > MAX_TRANSFER) {
            request = MAX_TRANSFER;
        }
        ssize_t n = write(descriptor(file), data + done, request);
        if (n < 0) {
            SystemError code = last_system_error();
            if (code == EINTR) {
                continue;
            }
            return {false, code};
        }
        if (n == 0) {
            // No progress and no error from the OS: give up rather than spin.
            return {false, last_system_error()};
        }
        done += static_cast<std::size_t>(n);
    }
    return {true, 0};
}

void close_file(FileHandle file) {
    if (file != NO_FILE) {
        // Not retried on EINTR: on Linux the descriptor is gone either way.
        close(descriptor(file));
    }
}

ReadOutcome read_input(char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, capacity);
        if (n >= 0) {
            return {true, static_cast<std::size_t>(n), 0};
        }
        SystemError code = last_system_error();
        if (code != EINTR) {
            return {false, 0, code};
        }
    }
}

void write_console(StreamId stream, const char* text, std::size_t size) {
    // stdio gives the buffering the streams need: stderr unbuffered, stdout
    // buffered when redirected and written out by exit().
    std::FILE* out = stream == StreamId::STANDARD_ERROR ? stderr : stdout;
    static_cast<void>(std::fwrite(text, 1, size, out));
}

void hold_interrupts() {
    if (interrupts_held) {
        return;
    }
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    sigaddset(&interrupts, SIGQUIT);
    if (sigprocmask(SIG_BLOCK, &interrupts, &held_signal_mask) == 0) {
        interrupts_held = true;
    }
}

void release_interrupts() {
    if (!interrupts_held) {
        return;
    }
    interrupts_held = false;
    // A signal that arrived while held is delivered here and, having no
    // handler, ends the process by its default action.
    sigprocmask(SIG_SETMASK, &held_signal_mask, nullptr);
}

}  // namespace platform
