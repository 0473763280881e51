/*
 * Gives each exception class of the user-interface side its own Clone and Throw. Clone returns a
 * copy of the same class allocated with new, and Throw throws a copy as that class. An error held
 * only as an Exception can then be copied or rethrown without losing its class or its extra
 * fields, such as MessageText.
 */
#include "main/texts/UserInterfaceException.h"

namespace Varnholde
{
    Exception* UserInterfaceException::Clone () const { return new UserInterfaceException (*this); }
    void UserInterfaceException::Throw () const { throw UserInterfaceException (*this); }

    Exception* ErrorMessage::Clone () const { return new ErrorMessage (*this); }
    void ErrorMessage::Throw () const { throw ErrorMessage (*this); }

    Exception* FilesystemNotMounted::Clone () const { return new FilesystemNotMounted (*this); }
    void FilesystemNotMounted::Throw () const { throw FilesystemNotMounted (*this); }

    Exception* MissingArgument::Clone () const { return new MissingArgument (*this); }
    void MissingArgument::Throw () const { throw MissingArgument (*this); }

    Exception* EndOfInput::Clone () const { return new EndOfInput (*this); }
    void EndOfInput::Throw () const { throw EndOfInput (*this); }
}
