/*
 * Prints QString values in double quotes, as UTF-8, for GoogleTest failure messages.
 */
#include "support/Printers.h"

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
