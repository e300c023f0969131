// The platform layer on Windows: the program's arguments in their wide form,
// file handles, committed virtual memory, the C runtime's standard streams
// with our own line ends, and console control events held off while the
// target is rewritten.
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include "platform/windows/wide_arguments.h"

namespace platform {

namespace {

// Largest request handed to one WriteFile; its count is a DWORD.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// Largest request handed to one ReadFile of the target. Wine touches every
// page of a read buffer before it reads, so a single request for the whole
// capacity would make even a three-byte file cost the image's full 146 MB of
// memory and most of a second; pieces of 1 MiB keep what is touched to what
// the file fills.
constexpr std::size_t FILE_READ_LIMIT = std::size_t{1} << 20;

// A FILETIME counts in units of 100 ns.
constexpr std::uint64_t TICKS_PER_SECOND = 10000000;
constexpr std::uint64_t NANOSECONDS_PER_TICK = 100;

// The catalogue's texts are Shift-JIS bytes.
constexpr UINT SHIFT_JIS_CODE_PAGE = 932;

// Where the lock between runs lies: the byte at offset 2^63 - 2.
constexpr DWORD LOCK_OFFSET_LOW = 0xFFFFFFFE;
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;

// The longest wait between two reads of an empty no-wait pipe, in ms.
constexpr DWORD MAX_INPUT_PAUSE_MS = 16;

// Reads from a console return one typed line at a time anyway, and older
// consoles refuse large read buffers (ERROR_NOT_ENOUGH_MEMORY).
constexpr std::size_t CONSOLE_READ_LIMIT = 4096;

// The longest command line, in UTF-16 units: the system keeps it in a
// UNICODE_STRING, whose length is a 16-bit count of bytes. No argument can
// be longer.
constexpr std::size_t MAX_COMMAND_LINE = 32767;

// One argument of the program in both its forms, the narrow one being the
// string that the program was handed.
struct KeptArgument {
    const char* narrow;
    std::size_t narrow_size;
    const wchar_t* wide;
    std::size_t wide_size;
};

KeptArgument* kept_arguments = nullptr;
std::size_t kept_count = 0;

// The argument whose narrow form is this very string, or null for any other
// string, even one with the same bytes: two names that the code page cannot
// hold may well both read "??.bin".
const KeptArgument* kept_argument(const char* narrow) {
    for (std::size_t i = 0; i < kept_count; ++i) {
        if (kept_arguments[i].narrow == narrow) {
            return &kept_arguments[i];
        }
    }
    return nullptr;
}

HANDLE to_handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

FileHandle from_handle(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

static_assert(NO_FILE == -1, "INVALID_HANDLE_VALUE must map to NO_FILE");

// A pipe whose writing end has closed reports ERROR_BROKEN_PIPE: that is the
// end of its data, as the C runtime also takes it, not a failure.
bool is_end_of_pipe(SystemError code) {
    return code == static_cast<SystemError>(ERROR_BROKEN_PIPE);
}

DWORD transfer_size(std::size_t remaining, std::size_t limit) {
    return static_cast<DWORD>(remaining < limit ? remaining : limit);
}

// Console control events during the rewrite. The handler is installed by the
// first hold and stays; outside a hold it passes every event on, so the
// system's default handler ends the process as if there were none.
enum HoldState : int { NOT_HOLDING, HOLDING, EVENT_HELD };
std::atomic<int> hold_state{NOT_HOLDING};
bool handler_installed = false;

BOOL WINAPI hold_console_event(DWORD event) {
    int expected = HOLDING;
    if (!hold_state.compare_exchange_strong(expected, EVENT_HELD) && expected != EVENT_HELD) {
        return FALSE;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as a handler returns from these
        // (or when its grace period runs out), so this one does not return:
        // release_interrupts ends the process once the file is written.
        for (;;) {
            Sleep(INFINITE);
        }
    }
    return TRUE;
}

// A time in 100 ns ticks since 1601, as FILETIME and LARGE_INTEGER times count.
FileTime file_time(std::uint64_t ticks) {
    return {static_cast<std::int64_t>(ticks / TICKS_PER_SECOND),
            static_cast<std::int32_t>(ticks % TICKS_PER_SECOND * NANOSECONDS_PER_TICK)};
}

// Whether the file lies on a remote volume: only a file reached through a
// network redirector answers the query for its remote protocol. Only the
// newer call has the query: looked up at run time so that the program still
// starts where the call is missing, and then taken as local.
bool is_remote_file(FileHandle file) {
    using QueryByHandle = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    static const auto query = reinterpret_cast<QueryByHandle>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileInformationByHandleEx")));
    FILE_REMOTE_PROTOCOL_INFO remote{};
    return query != nullptr && query(to_handle(file), FileRemoteProtocolInfo, &remote, sizeof remote);
}

// The logical sector size of a disk or a volume (\\.\PhysicalDriveN,
// \\.\C:), or 0 for a handle on anything else. Windows takes only whole
// sectors at sector-aligned offsets on such a handle, whatever its flags, and
// a one-byte WriteFile fails with ERROR_INVALID_PARAMETER. The disk drivers
// answer the geometry query for a disk and for a volume on one; a file
// system answers device controls only on the handle of the volume itself
// and refuses them on a file's. The storage stack's alignment query, which
// also covers a volume that spans disks, is asked only where the handle is
// surely no file's: it has no file information.
DWORD disk_sector_size(HANDLE file, bool has_file_information) {
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (DeviceIoControl(file, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &returned,
                        nullptr) &&
        returned >= sizeof(DISK_GEOMETRY)) {
        return geometry.Geometry.BytesPerSector;
    }
    if (has_file_information) {
        return 0;
    }
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAccessAlignmentProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
    if (DeviceIoControl(file, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &alignment, sizeof alignment,
                        &returned, nullptr) &&
        returned >= sizeof alignment) {
        return alignment.BytesPerLogicalSector;
    }
    return 0;
}

// A disk or a volume as a file: known by its device and partition numbers
// where the storage stack tells them (a volume that spans disks has none),
// its length, where told, as its size, and no modification time, which
// Windows keeps for none. It takes whole sectors and is never held.
IdentityOutcome identify_disk(HANDLE file, DWORD sector_size) {
    if (sector_size > LARGEST_SECTOR || (sector_size & (sector_size - 1)) != 0) {
        return {false, {}, {}, static_cast<SystemError>(ERROR_NOT_SUPPORTED)};
    }
    FileIdentity identity{0, 0, FileKind::DEVICE, sector_size};
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (DeviceIoControl(file, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                        nullptr) &&
        returned >= sizeof number) {
        identity.volume = (static_cast<std::uint64_t>(number.DeviceType) << 32) | number.DeviceNumber;
        identity.index = number.PartitionNumber;
    }
    FileVersion version{};
    GET_LENGTH_INFORMATION length{};
    if (DeviceIoControl(file, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr) &&
        returned >= sizeof length && length.Length.QuadPart > 0) {
        version.size = static_cast<std::uint64_t>(length.Length.QuadPart);
    }
    return {true, identity, version, 0};
}

// An OVERLAPPED that names a file offset, for a read or write on a handle
// opened without FILE_FLAG_OVERLAPPED: the call still waits, at that offset.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Writes all `size` bytes, at `*offset` when one is given, else at the
// current position, finishing short writes.
Outcome write_until_done(FileHandle file, const unsigned char* data, std::size_t size, const std::uint64_t* offset) {
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        OVERLAPPED at = offset != nullptr ? at_offset(*offset + done) : OVERLAPPED{};
        if (!WriteFile(to_handle(file), data + done, transfer_size(size - done, MAX_TRANSFER), &n,
                       offset != nullptr ? &at : nullptr)) {
            return {false, last_system_error()};
        }
        if (n == 0) {
            // No progress and no error from the OS: give up rather than spin.
            return {false, last_system_error()};
        }
        done += n;
    }
    return {true, 0};
}

// Readies a standard stream on its first use. The C runtime would turn '\n'
// into CR LF in text mode, but how much more it converts for a console
// depends on the runtime; in binary mode it passes bytes through, and
// write_console writes the line ends itself. msvcrt buffers stderr like
// stdout when it is redirected, which would put every progress message after
// the status line in `2>&1` output; stderr is made unbuffered here.
std::FILE* prepared_stream(StreamId stream) {
    static bool error_prepared = false;
    static bool output_prepared = false;
    bool is_error = stream == StreamId::STANDARD_ERROR;
    bool& prepared = is_error ? error_prepared : output_prepared;
    std::FILE* out = is_error ? stderr : stdout;
    if (!prepared) {
        static_cast<void>(_setmode(_fileno(out), _O_BINARY));
        if (is_error) {
            static_cast<void>(std::setvbuf(out, nullptr, _IONBF, 0));
        }
        prepared = true;
    }
    return out;
}

}  // namespace

char** keep_wide_arguments(int argc, wchar_t** wide) {
    std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
    // No default character is named: the code page's own ('?' in those the
    // system uses) and its best-fit mappings (U+00E9 to 'e' in 932) apply, as
    // when the system makes the narrow command line that the C runtime splits.
    std::uint64_t text_size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int needed = WideCharToMultiByte(CP_ACP, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        text_size += needed > 0 ? static_cast<std::uint64_t>(needed) : 1;
    }
    // The command line bounds both: no more arguments than it has units, and
    // no more than three bytes for each unit (with UTF-8 as the ANSI code
    // page) and a terminator for each argument.
    const std::uint64_t table_size = static_cast<std::uint64_t>(count) * sizeof(KeptArgument) +
                                     (static_cast<std::uint64_t>(count) + 1) * sizeof(char*);
    if (count > MAX_COMMAND_LINE || text_size > 4 * MAX_COMMAND_LINE) {
        return nullptr;
    }
    // One block for the table, the vector and the text; like the C runtime's
    // own vectors it lasts as long as the process.
    auto* arguments = static_cast<KeptArgument*>(std::malloc(static_cast<std::size_t>(table_size + text_size)));
    if (arguments == nullptr) {
        return nullptr;
    }
    char** vector = reinterpret_cast<char**>(arguments + count);
    char* text = reinterpret_cast<char*>(vector + count + 1);
    std::size_t room = static_cast<std::size_t>(text_size);
    for (std::size_t i = 0; i < count; ++i) {
        int made = WideCharToMultiByte(CP_ACP, 0, wide[i], -1, text, static_cast<int>(room), nullptr, nullptr);
        if (made <= 0) {
            // Only invalid parameters fail the conversion; a string from the
            // C runtime never is one.
            text[0] = '\0';
            made = 1;
        }
        std::size_t used = static_cast<std::size_t>(made);
        vector[i] = text;
        arguments[i] = {text, used - 1, wide[i], std::wcslen(wide[i])};
        text += used;
        room -= used;
    }
    vector[count] = nullptr;
    kept_arguments = arguments;
    kept_count = count;
    return vector;
}

SystemError last_system_error() {
    return static_cast<SystemError>(GetLastError());
}

void turn_write_signals_into_errors() {
    // Nothing to do: a write to a closed pipe or a full disk already fails
    // with an error code on Windows.
}

BlockOutcome allocate_zeroed(std::size_t size) {
    // Committed pages read as zero and take physical memory only when first
    // touched. Large pages would need a privilege the tool does not ask for.
    void* block = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) {
        return {nullptr, last_system_error()};
    }
    return {static_cast<unsigned char*>(block), 0};
}

void free_block(unsigned char* block, std::size_t /*size: VirtualFree releases the whole reservation*/) {
    if (block != nullptr) {
        VirtualFree(block, 0, MEM_RELEASE);
    }
}

void prefer_large_pages(unsigned char* /*start*/, std::size_t /*size*/) {
    // Large pages need a privilege the tool does not ask for.
}

std::uint64_t file_size_hint(FileHandle /*file*/) {
    return 0;
}

static OpenOutcome open_existing(const char* name, DWORD access, DWORD sharing) {
    // An argument is opened as typed. In its narrow form a name outside the
    // ANSI code page would hold '?' and be refused as invalid (123), and one
    // changed by a best-fit mapping could even lead to another file. Any
    // other name is converted by the ANSI call itself. The handle is not
    // inherited by any child.
    const KeptArgument* argument = kept_argument(name);
    HANDLE file = argument != nullptr
                      ? CreateFileW(argument->wide, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                      : CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {NO_FILE, last_system_error()};
    }
    return {from_handle(file), 0};
}

OpenOutcome open_for_reading(const char* name) {
    // This handle stays open for the whole run, as the holder of the lock, so
    // it lets others do all they could do before: read, write, rename and
    // delete the file. Windows itself refuses writes to the sectors of a
    // mounted volume.
    return open_existing(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

OpenOutcome open_to_compare(const char* name) {
    // As open_for_reading: others may go on reading, writing, renaming and
    // deleting the file meanwhile.
    return open_existing(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

bool text_lines_end_in_crlf() {
    return true;
}

FileHandle standard_output() {
    return reinterpret_cast<FileHandle>(GetStdHandle(STD_OUTPUT_HANDLE));
}

Outcome lock_file(FileHandle file) {
    // A byte-range lock is mandatory on Windows: the reads and writes of other
    // programs within its range fail. One byte just below the largest offset
    // lies beyond any file's data, so only another run's lock meets it.
    OVERLAPPED at{};
    at.Offset = LOCK_OFFSET_LOW;
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(to_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

SystemError lock_held_code() {
    return static_cast<SystemError>(ERROR_LOCK_VIOLATION);
}

IdentityOutcome identify_file(FileHandle file) {
    BY_HANDLE_FILE_INFORMATION info{};
    bool has_information = GetFileInformationByHandle(to_handle(file), &info) != 0;
    SystemError information_code = has_information ? 0 : last_system_error();
    // A disk or a volume also reports FILE_TYPE_DISK; its sector size tells it
    // from a file.
    if (GetFileType(to_handle(file)) == FILE_TYPE_DISK) {
        DWORD sector_size = disk_sector_size(to_handle(file), has_information);
        if (sector_size != 0) {
            return identify_disk(to_handle(file), sector_size);
        }
    }
    if (!has_information) {
        return {false, {}, {}, information_code};
    }
    std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::uint64_t written = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                            info.ftLastWriteTime.dwLowDateTime;
    FileVersion version{size, file_time(written)};
    // A disk file; not a disk itself, a pipe, a console or another device.
    // Folders do not get this far: their open is refused without a flag the
    // tool never sets.
    FileKind kind = GetFileType(to_handle(file)) == FILE_TYPE_DISK ? FileKind::REGULAR : FileKind::STREAM;
    return {true, {info.dwVolumeSerialNumber, index, kind}, version, 0};
}

OpenOutcome open_for_rewriting(const char* name, FileKind kind) {
    // OPEN_EXISTING neither creates nor truncates: the file keeps its length
    // and its content until each byte is overwritten, so a write that fails
    // partway loses nothing. Shared for reading and writing as the C
    // runtime's fopen shares.
    DWORD access = kind == FileKind::STREAM ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
    return open_existing(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

IdentityOutcome identify_name(const char* name) {
    // Only the attributes are asked for: such an open is allowed whatever
    // the file's sharing mode, and neither reads nor writes it.
    OpenOutcome opened = open_existing(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (opened.file == NO_FILE) {
        return {false, {}, {}, opened.code};
    }
    IdentityOutcome identified = identify_file(opened.file);
    CloseHandle(to_handle(opened.file));  // only looked at
    return identified;
}

SystemError replaced_file_code() {
    // Windows has no stale-handle code; this one says the file is no longer valid.
    return static_cast<SystemError>(ERROR_FILE_INVALID);
}

bool leads_to_no_file(SystemError code) {
    return code == static_cast<SystemError>(ERROR_FILE_NOT_FOUND) ||
           code == static_cast<SystemError>(ERROR_PATH_NOT_FOUND);
}

ReadOutcome read_fully(FileHandle file, unsigned char* buffer, std::size_t capacity) {
    std::size_t total = 0;
    while (total < capacity) {
        DWORD n = 0;
        DWORD request = transfer_size(capacity - total, FILE_READ_LIMIT);
        if (!ReadFile(to_handle(file), buffer + total, request, &n, nullptr)) {
            SystemError code = last_system_error();
            if (is_end_of_pipe(code)) {
                break;
            }
            return {false, total, code};
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return {true, total, 0};
}

Outcome write_fully(FileHandle file, const unsigned char* data, std::size_t size) {
    return write_until_done(file, data, size, nullptr);
}

ReadOutcome read_at(FileHandle file, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        DWORD n = 0;
        OVERLAPPED at = at_offset(offset + total);
        if (!ReadFile(to_handle(file), buffer + total, transfer_size(size - total, MAX_TRANSFER), &n, &at)) {
            SystemError code = last_system_error();
            if (code == static_cast<SystemError>(ERROR_HANDLE_EOF)) {
                break;
            }
            return {false, total, code};
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return {true, total, 0};
}

Outcome write_at(FileHandle file, std::uint64_t offset, const unsigned char* data, std::size_t size) {
    return write_until_done(file, data, size, &offset);
}

Outcome mark_modified(FileHandle file) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    if (!SetFileTime(to_handle(file), nullptr, nullptr, &now)) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

Outcome start_write_out(FileHandle /*file*/, std::uint64_t /*offset*/, std::uint64_t /*size*/) {
    return {true, 0};
}

Outcome sync_file(FileHandle file, SyncReach /*reach: FlushFileBuffers always reaches the whole file*/) {
    // Every failure counts, ERROR_INVALID_FUNCTION too: only files and disks
    // are synced, and a volume whose driver cannot flush them has not said
    // that the bytes are on its disk.
    if (!FlushFileBuffers(to_handle(file))) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

bool takes_whole_writes(FileHandle /*file*/, std::uint64_t /*reported_size*/, std::uint64_t /*loaded_length*/,
                        std::uint64_t /*capacity*/) {
    // Windows has no filesystem of files made up on each read.
    return false;
}

bool writes_stay_local(FileHandle file) {
    return !is_remote_file(file);
}

Outcome close_file(FileHandle file) {
    if (file == NO_FILE) {
        return {true, 0};
    }
    if (!CloseHandle(to_handle(file))) {
        return {false, last_system_error()};
    }
    return {true, 0};
}

ReadOutcome read_input(char* buffer, std::size_t capacity) {
    // Raw bytes from the handle: the reader itself drops carriage returns and
    // stops at Ctrl-Z, for a console, a pipe and a file alike.
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    bool console = GetFileType(input) == FILE_TYPE_CHAR;
    DWORD request = transfer_size(capacity, console ? CONSOLE_READ_LIMIT : MAX_TRANSFER);
    DWORD pause = 1;
    for (;;) {
        DWORD n = 0;
        if (ReadFile(input, buffer, request, &n, nullptr)) {
            return {true, n, 0};
        }
        SystemError code = last_system_error();
        if (is_end_of_pipe(code)) {
            return {true, 0, 0};
        }
        if (code != static_cast<SystemError>(ERROR_NO_DATA)) {
            return {false, 0, code};
        }
        // A pipe in no-wait mode with nothing in it yet. The mode belongs to
        // the pipe that the parent shares, so it stays; a no-wait pipe can
        // only be polled, at growing intervals while it stays empty.
        Sleep(pause);
        if (pause < MAX_INPUT_PAUSE_MS) {
            pause *= 2;
        }
    }
}

void write_console(StreamId stream, const char* text, std::size_t size) {
    // Each '\n' leaves as CR LF, on a console and when redirected alike; no
    // other byte changes. stdio keeps the buffering the streams need: stderr
    // unbuffered, stdout buffered when redirected and written out by exit().
    std::FILE* out = prepared_stream(stream);
    char translated[1024];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (used > sizeof translated - 2) {
            static_cast<void>(std::fwrite(translated, 1, used, out));
            used = 0;
        }
        if (text[i] == '\n') {
            translated[used++] = '\r';
        }
        translated[used++] = text[i];
    }
    static_cast<void>(std::fwrite(translated, 1, used, out));
}

// A console shows text, not bytes: the bytes that a program writes to it
// with WriteFile (which the C runtime's fwrite comes down to) are read in the
// console's output code page, 437 or 1252 on most machines outside Japan, so
// Shift-JIS comes out as mojibake there. Even in code page 932 the byte path
// splits characters on standard output: the C runtime gives stdout no buffer
// when it is a console and hands each byte of an fwrite to the console in a
// write of its own, and a lead byte alone reads as a character of its own.
// Converted to UTF-16 here, each piece from its own code page, and written in
// one request, the message reads the same on every console.
bool write_console_text(StreamId stream, const TextPiece* pieces, std::size_t count) {
    HANDLE console = GetStdHandle(stream == StreamId::STANDARD_ERROR ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
        return false;
    }
    // Room for every message of the catalogue with the longest name that a
    // command line can hold, its line feeds made CR LF.
    static wchar_t text[2 * MAX_COMMAND_LINE + 1024];
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const KeptArgument* argument =
            pieces[i].source == TextSource::ARGUMENT ? kept_argument(pieces[i].bytes) : nullptr;
        if (argument != nullptr && argument->narrow_size == pieces[i].size) {
            // A whole argument of the program reads as it was typed.
            for (std::size_t k = 0; k < argument->wide_size; ++k) {
                if (sizeof text / sizeof text[0] - used < 2) {
                    return false;
                }
                if (argument->wide[k] == L'\n') {
                    text[used++] = L'\r';
                }
                text[used++] = argument->wide[k];
            }
            continue;
        }
        // Any other name is in the ANSI code page.
        UINT code_page = pieces[i].source == TextSource::CATALOGUE ? SHIFT_JIS_CODE_PAGE : CP_ACP;
        const char* at = pieces[i].bytes;
        const char* end = at + pieces[i].size;
        while (at != end) {
            // No double-byte character of these code pages has a line feed
            // as its second byte, so a line feed always stands for itself.
            const char* line_end = at;
            while (line_end != end && *line_end != '\n') {
                ++line_end;
            }
            if (line_end != at) {
                int room = static_cast<int>(sizeof text / sizeof text[0] - used);
                if (room == 0) {
                    // A room of 0 would ask only for the size needed.
                    return false;
                }
                int made = MultiByteToWideChar(code_page, 0, at, static_cast<int>(line_end - at), text + used, room);
                if (made <= 0) {
                    return false;
                }
                used += static_cast<std::size_t>(made);
            }
            if (line_end != end) {
                if (sizeof text / sizeof text[0] - used < 2) {
                    return false;
                }
                text[used++] = L'\r';
                text[used++] = L'\n';
                ++line_end;
            }
            at = line_end;
        }
    }
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(used), &written, nullptr)) {
        return false;
    }
    // A console takes the whole request; should it ever take less, the rest
    // follows rather than being lost or written twice as bytes.
    for (std::size_t done = written; done < used && written > 0; done += written) {
        written = 0;
        if (!WriteConsoleW(console, text + done, static_cast<DWORD>(used - done), &written, nullptr)) {
            break;
        }
    }
    return true;
}

bool shows_utf8_text() {
    // A console takes text through write_console_text; every other stream
    // gets the bytes.
    return false;
}

// Windows has no signal mask. Clearing ENABLE_PROCESSED_INPUT on the console
// would turn only Ctrl-C into input (Ctrl-Break and closing the console still
// end the process) and would swallow it rather than defer it, so a handler
// takes the events while the file is written, and the process ends with the
// default's status once it is.
void hold_interrupts() {
    if (!handler_installed) {
        handler_installed = SetConsoleCtrlHandler(hold_console_event, TRUE) != 0;
    }
    if (handler_installed) {
        int expected = NOT_HOLDING;
        hold_state.compare_exchange_strong(expected, HOLDING);
    }
}

void release_interrupts() {
    if (hold_state.exchange(NOT_HOLDING) == EVENT_HELD) {
        // What the default handler does with a console control event.
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

}  // namespace platform
