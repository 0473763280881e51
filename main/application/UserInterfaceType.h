#ifndef VARNHOLDE_MAIN_APPLICATION_USERINTERFACETYPE_H
#define VARNHOLDE_MAIN_APPLICATION_USERINTERFACETYPE_H

namespace Varnholde
{
    // The kinds of user interface; this program has the console one only.
    struct UserInterfaceType
    {
        enum Enum
        {
            Text = 2
        };
    };
}

#endif
