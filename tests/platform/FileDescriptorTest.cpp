// The owner of a file descriptor closes it exactly once, wherever it was moved.

#include "platform/FileDescriptor.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace quendrift::platform {
namespace {

// F_GETFD only reads the descriptor's flags and fails for a number that is not open, so asking
// changes nothing.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesOnceWhereverItWasMoved) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor first(fd);
        FileDescriptor second(std::move(first));
        // The moved-from owner is read on purpose: it must hold nothing, or its destructor would
        // close the number too.
        EXPECT_FALSE(first.valid());
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), fd);
        EXPECT_TRUE(isOpen(fd)) << "a move closes nothing";
    }
    // All three owners have been destroyed by now.
    EXPECT_FALSE(isOpen(fd));

    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    FileDescriptor held(other);
    held.reset();
    EXPECT_FALSE(isOpen(other));
    EXPECT_FALSE(held.valid());
}

}  // namespace
}  // namespace quendrift::platform
