#include "velmora/core/file_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "velmora/core/image_io.hpp"
#include "velmora/core/keys.hpp"
#include "tests/core/data_fixtures.hpp"
#include "tests/core/temp_dir_fixture.hpp"

namespace tamrel::fhe {
namespace {

using namespace testing_data;
namespace fs = std::filesystem;

class ImageFiles : public TempDirTest {
protected:
    ImageFiles() : TempDirTest("velmora_files_") {}
    // The directory's entries, to show that no temporary is left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_all(int fd) {
    std::string text;
    char chunk[256];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
}

unsigned mode_of(const std::string& file) {
    struct stat st{};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// What a path names before the write: none of it may receive the new bytes, a reader holding the old file keeps
// reading the old ones, and the path then holds a regular file with the new image alone.
struct Prior {
    const char* name;
    std::function<void(const std::string& target, const std::string& other)> make;
};

const Prior priors[] = {
    {"nothing", [](const std::string&, const std::string&) {}},
    {"regular_file", [](const std::string& target, const std::string&) { std::ofstream(target) << "old"; }},
    {"symlink_to_a_file",
     [](const std::string& target, const std::string& other) { fs::create_symlink(other, target); }},
    {"dangling_symlink",
     [](const std::string& target, const std::string& other) { fs::create_symlink(other + ".none", target); }},
    {"hard_link", [](const std::string& target, const std::string& other) { fs::create_hard_link(other, target); }},
};

TEST_F(ImageFiles, WritesReplaceThePathAndNeverWriteThroughIt) {
    auto secret = make_data<SecretKey>(1, 2, DataFlag::ntt | DataFlag::extended, 0, 0, 51);
    auto pk = make_data<PublicKey>(2, 2, DataFlag::ntt, 0, 0, 52);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const Prior& prior : priors) {
        for (Data* object : {static_cast<Data*>(secret.get()), static_cast<Data*>(pk.get())}) {
            const bool is_secret = object == secret.get();
            SCOPED_TRACE(std::string(prior.name) + (is_secret ? " secret key" : " public key"));
            const std::string target = path("target"), other = path("other");
            std::ofstream(other) << "other";
            prior.make(target, other);
            const int reader = ::open(target.c_str(), O_RDONLY);
            const std::string before = reader >= 0 ? read_all(reader) : "";

            object->write(target);
            EXPECT_EQ(contents(other), "other");
            if (reader >= 0) {
                EXPECT_EQ(read_all(reader), before);
            }
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(fs::hard_link_count(target), 1u);
            EXPECT_EQ(mode_of(target), is_secret ? 0600u : 0666u & ~mask);
            const std::vector<unsigned char> image = serialize(*object);
            EXPECT_EQ(contents(target), std::string(image.begin(), image.end()));
            EXPECT_EQ(entries(), (std::vector<std::string>{"other", "target"}));
            if (reader >= 0) ::close(reader);
            fs::remove(target);
            fs::remove(other);
        }
    }
}

// A write that fails after its file was made (the writer throws, or the file system refuses the bytes) leaves the
// old file as it was and nothing else.
TEST_F(ImageFiles, FailedWritesLeaveTheOldFileAndNoTemporary) {
    const std::string target = path("target");
    std::ofstream(target) << "old";
    EXPECT_THROW(replace_file(target, 0666, [](int) -> int { throw std::runtime_error("writer failed"); }),
                 std::runtime_error);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});

    expect_error([&] { replace_file(target, 0666, [](int) { return ENOSPC; }); },
                 "Failed to write " + target + ": No space left on device");
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});

    // A real short write: the file size limit turns the image's write into EFBIG.
    auto key = make_data<PublicKey>(2, 2, DataFlag::ntt, 0, 0, 53);
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 64;
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        key->write(target);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "Failed to write " + target + ": File too large");
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

// A path the system calls would cut at its NUL, and files whose open would block or that hold no image: refused
// before anything is opened or created, with the exception type of the other path errors.
TEST_F(ImageFiles, NulPathsAndNonRegularFilesAreRefused) {
    auto key = make_data<PublicKey>(2, 2, DataFlag::ntt, 0, 0, 54);
    const std::string cut = path("a");
    const std::string nul_path = cut + std::string("\0b", 2);
    expect_error([&] { key->write(nul_path); }, "Failed to write " + cut + "\\0b: embedded null byte");
    expect_error([&] { PublicKey::read(nul_path); }, "Failed to open " + cut + "\\0b for reading: embedded null byte");
    EXPECT_TRUE(entries().empty());
    key->write(cut);
    expect_error([&] { PublicKey::read(nul_path); }, "Failed to open " + cut + "\\0b for reading: embedded null byte");

    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = path("directory");
    fs::create_directory(directory);
    for (const std::string& special : {fifo, directory, std::string("/dev/null")}) {
        SCOPED_TRACE(special);
        expect_error([&] { PublicKey::read(special); }, "Failed to open " + special + " for reading: not a regular file");
    }
    expect_error([&] { key->write(directory); }, "Failed to write " + directory + ": Is a directory");
    // A device is written in place: nothing could be renamed over it.
    expect_error([&] { key->write("/dev/full"); }, "Failed to write /dev/full: No space left on device");
}

}  // namespace
}  // namespace tamrel::fhe
