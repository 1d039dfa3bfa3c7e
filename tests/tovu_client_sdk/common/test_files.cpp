/*
 * Checks the file helpers against real files in a temporary folder made for each test: reading
 * text and raw bytes, replacing a file as a whole, and reading JSON objects leniently. One side of
 * each check goes through the plain helpers in the test namespace, so a fault in the library's
 * reader cannot be hidden by a matching fault in its writer, or the reverse. The concurrent test
 * runs reader and writer at the same time, joined only by the path and a stop flag.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/temp_config.hpp"
#include "tovu_client_sdk/common/errors.hpp"
#include "tovu_client_sdk/common/files.hpp"

namespace tovu {
namespace {

TEST(TextFiles, ReadNormalisesLineEndsAndHandlesBadBytes) {
    test::TempDir dir;
    auto file = dir.path() / "t.txt";
    // One fixture covers three rules: "\r\n" and a lone "\r" each become one "\n", and 0xFF, which
    // can never occur in UTF-8, throws by default but becomes U+FFFD (EF BF BD) under Replace.
    test::write_file(file, "a\r\nb\rc\xff");
    EXPECT_THROW(read_text_file(file), FileError);
    EXPECT_EQ(read_text_file(file, Utf8Errors::Replace), "a\nb\nc\xEF\xBF\xBD");
    EXPECT_THROW(read_text_file(dir.path() / "missing.txt"), FileError);
}

// The reader sizes its buffer from the file: a reused buffer must shrink, a folder must fail rather
// than read as empty, and a file that reports no size (a pipe) must still be read to its end.
TEST(TextFiles, ReadIntoBufferSizesFromTheFileWhateverItIs) {
    test::TempDir dir;
    std::string buffer;
    // The order matters: the second read starts with 100000 bytes in the buffer, so anything left
    // over would show next to "ab".
    test::write_file(dir.path() / "big.txt", std::string(100000, 'x'));
    test::write_file(dir.path() / "small.txt", "ab");
    read_file_into(dir.path() / "big.txt", buffer);
    EXPECT_EQ(buffer.size(), 100000u);
    read_file_into(dir.path() / "small.txt", buffer);
    EXPECT_EQ(buffer, "ab");
    EXPECT_THROW(read_file_into(dir.path(), buffer), FileError);
    EXPECT_THROW(read_file_bytes(dir.path()), FileError);

    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string streamed(20000, 'p');
    // Opening a pipe blocks until its other end is opened too, so the writer needs a thread of its
    // own.
    std::thread writer([&] { test::write_file(fifo, streamed); });
    EXPECT_EQ(read_file_bytes(fifo), streamed);
    writer.join();
}

// A document written in pieces replaces the file only once it is complete: a producer that fails
// half way leaves the old content and no temporary file.
TEST(ReplaceFile, StreamedPiecesReplaceOnlyWhenComplete) {
    test::TempDir dir;
    const auto file = dir.path() / "graph.json";
    replace_file(file, "old");
    EXPECT_THROW(replace_file_streamed(file,
                                       [](const auto& write) {
                                           // By the time of the throw 100000 bytes have been
                                           // handed over, so the failure falls in the middle of
                                           // the document, not before it.
                                           write(std::string(100000, 'x'));
                                           throw FileError("a note could not be read");
                                       }),
                 FileError);
    EXPECT_EQ(test::read_file(file), "old");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // Only graph.json may remain; a leftover temporary would make the count 2.
    EXPECT_EQ(entries, 1);
    replace_file_streamed(file, [](const auto& write) {
        write("{");
        write("}");
    });
    EXPECT_EQ(test::read_file(file), "{}");
}

TEST(ReplaceFile, OwnerOnlyFromTheStartAndNoLeftovers) {
    test::TempDir dir;
    auto file = dir.path() / "secret.json";
    write_json_file(file, Json{{"k", "v"}}, {.owner_only = true});
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(test::read_file(file), "{\n  \"k\": \"v\"\n}");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(ReplaceFile, ConcurrentReaderSeesOneWholeFile) {
    test::TempDir dir;
    auto file = dir.path() / "state.json";
    // The two contents differ in letter and in length, so a truncated or mixed read equals
    // neither.
    const std::string a(50000, 'a');
    const std::string b(70000, 'b');
    replace_file(file, a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Even rounds write b and odd ones a, so every round changes the content that the reader
        // may meet.
        for (int i = 0; i < 200; ++i) replace_file(file, i % 2 ? a : b);
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        std::string seen = test::read_file(file);
        if (seen != a && seen != b) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(JsonObjectFile, MissingMalformedOrNotAnObjectReadAsAbsent) {
    test::TempDir dir;
    EXPECT_FALSE(read_json_object_file(dir.path() / "none.json"));
    test::write_file(dir.path() / "bad.json", "{oops");
    EXPECT_FALSE(read_json_object_file(dir.path() / "bad.json"));
    test::write_file(dir.path() / "list.json", "[1]");
    EXPECT_FALSE(read_json_object_file(dir.path() / "list.json"));
    test::write_file(dir.path() / "ok.json", "{\"a\": 1}");
    // Dereferenced only here: the earlier cases return an empty result, even for "[1]", which is
    // valid JSON but not an object.
    EXPECT_EQ((*read_json_object_file(dir.path() / "ok.json"))["a"], 1);
}

}  // namespace
}  // namespace tovu
