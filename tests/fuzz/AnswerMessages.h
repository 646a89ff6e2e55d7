#pragma once

#include "FuzzSupport.h"

#include <QByteArray>

// A helper's record as the fuzz input makes it: the fixed fields as the input has them (a
// short input leaves the rest zero), then the record's texts, each as long as a leading count
// says, up to filling its field without a terminator.
QByteArray AnswerRecordFrom(TFuzzInput& input);

// Sends bytes as one message on the socket, with fd riding on it unless it is negative, and
// as many more descriptors of /dev/null as extra.
void SendAsHelper(int socket, const QByteArray& bytes, int fd, int extra);
// The same without waiting: false when the program has closed its end or reads no more.
bool OfferAsHelper(int socket, const QByteArray& bytes, int fd);
