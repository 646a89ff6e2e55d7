/*
 * Builds answer records from the fuzz input and sends them over a socket as a helper would, with
 * descriptors riding on the message. AnswerRecordFrom fills a zeroed record field by field from
 * the input, so that whatever the input lacks stays zero. Send is shared by the blocking
 * SendAsHelper, which aborts on a short send, and the non-waiting OfferAsHelper, which reports
 * failure.
 */
#include "AnswerMessages.h"

#include "protocol/DecoderProtocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

using namespace DecoderProtocol;

namespace {

void Take(TFuzzInput& input, unsigned char* into, std::size_t size)
{
    // Copies only what is left, then consumes it through Byte one byte at a time so that Rest and
    // RestSize advance together.
    const std::size_t n = std::min(size, input.RestSize());
    std::memcpy(into, input.Rest(), n);
    for (std::size_t i = 0; i < n; ++i)
        input.Byte();
}

} // namespace

QByteArray AnswerRecordFrom(TFuzzInput& input)
{
    std::array<unsigned char, sizeof(TAnswer)> record{};
    Take(input, record.data(), offsetof(TAnswer, error));
    Take(input, record.data() + offsetof(TAnswer, source), sizeof(TThumbSource));
    Take(input, record.data() + offsetof(TAnswer, workingBytes), sizeof(std::uint64_t));
    // The count byte is read before Take copies, because arguments are evaluated first; a count of
    // 0 leaves the field zeroed.
    Take(input, record.data() + offsetof(TAnswer, error), input.Byte() % (kMaxError + 1));
    Take(input, record.data() + offsetof(TAnswer, thumbMTime), input.Byte() % (kMaxThumbMTime + 1));
    // Word reads two bytes high first, so 0x01 0x02 asks for 258 bytes before the modulo.
    Take(input, record.data() + offsetof(TAnswer, thumbUri), input.Word() % (kMaxThumbUri + 1));
    return QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()));
}

namespace {

bool Send(int socket, const QByteArray& bytes, int fd, int extra, int flags)
{
    std::vector<int> fds;
    if (fd >= 0)
        fds.push_back(fd);
    // Each extra descriptor is a fresh /dev/null, opened only for this one message.
    for (int i = 0; i < extra; ++i)
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec io{const_cast<char*>(bytes.constData()), std::size_t(bytes.size())};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Sized for at least one descriptor so the buffer is never empty, though it is attached only
    // when there are descriptors.
    std::vector<unsigned char> control(
        CMSG_SPACE(sizeof(int) * std::max<std::size_t>(fds.size(), 1)));
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // Counts as sent only when the whole message went in a single call.
    const bool sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags) == ssize_t(bytes.size());
    // Closes only the /dev/null descriptors opened above and leaves the caller's fd, at index 0,
    // for the caller to close.
    for (std::size_t i = fd >= 0 ? 1 : 0; i < fds.size(); ++i)
        ::close(fds[i]);
    return sent;
}

} // namespace

void SendAsHelper(int socket, const QByteArray& bytes, int fd, int extra)
{
    Require(Send(socket, bytes, fd, extra, 0), "the harness's message is sent whole");
}

bool OfferAsHelper(int socket, const QByteArray& bytes, int fd)
{
    return Send(socket, bytes, fd, 0, MSG_DONTWAIT);
}
