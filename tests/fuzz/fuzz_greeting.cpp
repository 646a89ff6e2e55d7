// The helper's first message, as the program takes it before sending any request: a greeting
// that names the sandbox's layers, one that says it could not protect itself, or anything
// else at all. The leading byte says what rides on the message.

#include "AnswerMessages.h"
#include "FuzzSupport.h"
#include "decoding/DecoderChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput input(data, size);
    const std::uint8_t how = input.Byte();
    QByteArray message = AnswerRecordFrom(input);
    if (how & 1)
        message.append(reinterpret_cast<const char*>(input.Rest()), qsizetype(input.RestSize()));
    message.chop((how >> 1) % 8);

    int sockets[2];
    Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0,
            "a socket pair can be made");
    const int fd = (how & 0x10) ? MemoryFileWith(input.Rest(), input.RestSize()) : -1;
    SendAsHelper(sockets[1], message, fd, (how >> 5) % 3);
    if (fd >= 0)
        ::close(fd);

    TDecoderChannel channel(QStringLiteral("/nonexistent/kestrava-decoder"));
    channel.SetReportsMissingLayers(false);
    channel.Attach(sockets[0]);
    QString why;
    const TDecoderChannel::TResult result = channel.TakeGreeting(&why);
    Require(result != TDecoderChannel::TResult::Pending, "a greeting that came is taken");
    if (result == TDecoderChannel::TResult::Fault)
        Require(!why.isEmpty(), "a refused greeting says why");
    else
        (void)MissingSandboxLayers(channel.Layers());
    Require(!channel.HasInput(), "one message is one greeting");
    channel.Stop();
    ::close(sockets[1]);
    return 0;
}
