/*
 * Turns a header and its records into one byte image and back, over a memory region or a file.
 * Writing puts the header first and then the records in order; reading takes the total size up
 * front, uses it to bound the work and insists that the image ends exactly there. The entry points
 * supply the stream and the size, and the file writer also turns system errors into exceptions
 * naming the path.
 */
#include "core/image_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <streambuf>
#include <system_error>

#include "core/format_messages.hpp"
#include "core/memory_stream.hpp"

namespace tamrel::fhe {

namespace {

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void fail_write(const std::string& path, int error) {
    throw std::runtime_error("Failed to write " + path + ": " + reason(error));
}

// Buffered writer over a POSIX descriptor that remembers the first error, so a full disk is reported rather than
// dropped. Large blocks (polynomial rows) go straight to the descriptor.
class FileWriteBuffer : public std::streambuf {
public:
    // The descriptor is borrowed: this class never closes it, and nothing flushes on destruction,
    // so the owner must flush before closing.
    explicit FileWriteBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override {
        // Flushing empties the buffer, so there is room for the character afterwards.
        if (!flush_buffer()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Blocks of 65535 bytes or fewer are gathered in the buffer; from 65536 on they bypass it.
        // The pending bytes must go out first, or the file would be out of order.
        if (n < static_cast<std::streamsize>(sizeof buffer_)) return std::streambuf::xsputn(s, n);
        if (!flush_buffer() || !write_all(s, static_cast<std::size_t>(n))) return 0;
        return n;
    }

    int sync() override { return flush_buffer() ? 0 : -1; }

private:
    bool write_all(const char* p, std::size_t n) {
        while (n > 0) {
            // A write may take fewer bytes than asked: if 60000 of 100000 go out, the loop
            // continues with the remaining 40000. An interrupted call is simply repeated.
            const ssize_t written = ::write(fd_, p, n);
            if (written < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            p += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool flush_buffer() {
        // The first error is final, so no later bytes can land after a gap.
        if (error_ != 0) return false;
        const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
        if (pending > 0 && !write_all(pbase(), pending)) return false;
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }

    int fd_;
    int error_ = 0;
    char buffer_[1 << 16];
};

void write_image(std::ostream& out, const DataHeader& header, const std::vector<RawData>& records) {
    if (header.types.size() != records.size()) throw std::runtime_error(format_message::record_count);
    write_data_header(header, out);
    for (const RawData& record : records) write_payload(record, out);
}

DataImage read_image(std::istream& in, std::uint64_t total, DataType expected, const char* trailing_message) {
    DataImage image;
    image.header = read_data_header(in, total);
    if (image.header.data_type != expected) throw std::runtime_error(format_message::data_type);
    // Every record takes at least 17 bytes: a hostile count cannot reserve more than the source can fill.
    const std::streamoff here = in.tellg();
    // With 170 bytes left, room for at most 10 records is reserved, whatever the header claims. A
    // failed position query counts as nothing left.
    const std::uint64_t left = here < 0 ? 0 : total - static_cast<std::uint64_t>(here);
    image.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(image.header.types.size(), left / 17)));
    for (DataType type : image.header.types) image.records.push_back(read_payload(in, image.header, type, total));
    const std::streamoff end = in.tellg();
    if (end < 0 || static_cast<std::uint64_t>(end) != total) throw std::runtime_error(trailing_message);
    return image;
}

}  // namespace

void write_to_buffer(void* buffer, std::size_t size, const DataHeader& header, const std::vector<RawData>& records) {
    const std::uint64_t needed = image_nbytes(header, records);
    if (needed > size) throw std::runtime_error(format_message::buffer_too_small);
    // A larger buffer would keep bytes the image never wrote (stale memory handed on as part of it).
    if (needed < size) throw std::runtime_error(format_message::buffer_too_large);
    MemoryOStream out(buffer, size);
    write_image(out, header, records);
    // The size computation and the writers must agree to the byte: check what was actually written.
    if (!out || out.written() != size) throw std::runtime_error(format_message::image_size);
}

void write_to_file(const std::string& path, const DataHeader& header, const std::vector<RawData>& records,
                   FileAccess access) {
    const bool owner_only = access == FileAccess::owner_only;
    // The mode applies only when the file is created, and the umask may narrow it further.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) fail_write(path, errno);
    int error = 0;
    {
        struct stat st{};
        // An existing file keeps its mode on open: narrow it (only regular files; never a device node).
        if (owner_only && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0600) != 0) error = errno;
        if (error == 0) {
            FileWriteBuffer buffer(fd);
            std::ostream out(&buffer);
            try {
                write_image(out, header, records);
            } catch (...) {
                ::close(fd);
                throw;
            }
            out.flush();
            // The stream can fail without a recorded system error, and EIO then stands in so that
            // the failure is still reported.
            if (!out) error = buffer.error() != 0 ? buffer.error() : EIO;
        }
    }
    // Some file systems report a delayed write failure only at close. An earlier error is kept, as
    // it is nearer the cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) fail_write(path, error);
}

DataImage read_from_buffer(const void* buffer, std::size_t size, DataType expected) {
    MemoryIStream in(buffer, size);
    return read_image(in, size, expected, format_message::buffer_size);
}

DataImage read_from_file(const std::string& path, DataType expected) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    // Throws by itself when the file does not exist, so the message below is for a file that
    // exists but cannot be opened.
    const std::uintmax_t total = std::filesystem::file_size(path);
    if (!in.is_open()) throw std::runtime_error("Failed to open " + path + " for reading");
    return read_image(in, total, expected, format_message::file_size);
}

}  // namespace tamrel::fhe
