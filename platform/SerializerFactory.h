#ifndef VARNHOLDE_PLATFORM_SERIALIZERFACTORY_H
#define VARNHOLDE_PLATFORM_SERIALIZERFACTORY_H

#include <initializer_list>
#include <map>
#include <string>
#include <typeinfo>

namespace Varnholde
{
    class Serializable;

    // Creates serialisable objects from the short class names on the wire.
    // Its maps are filled by static registration objects before main runs and
    // emptied at exit; in between they are only read, from any thread.
    //
    // Registering classes, in the .cpp file that defines them:
    //     static const SerializerFactory::Registration VolumeRecordRegistration {
    //         VARNHOLDE_SERIALIZABLE_ENTRY (VolumeInfo)
    //         VARNHOLDE_SERIALIZABLE_ENTRY (HostDevice)
    //     };
    // Put it in the file that also defines a virtual function of the classes
    // (their Serialize, or the Clone of an exception): a static library member
    // that nothing refers to is left out of the program with its registration.
    class SerializerFactory
    {
    public:
        typedef Serializable* (*Creator) ();

        // One registration group: initialises the factory and registers its
        // classes when constructed, deinitialises it when destroyed.
        class Registration
        {
        public:
            struct Entry
            {
                std::string ShortName;
                const std::type_info* Type;
                Creator CreateInstance;
            };

            template <class T>
            static Entry Of (const char* shortName) { return Entry { shortName, &typeid (T), &T::CreateInstance }; }

            Registration (std::initializer_list<Entry> entries);
            Registration (const Registration&) = delete;
            Registration& operator= (const Registration&) = delete;
            ~Registration ();
        };

        static void Initialize ();
        static void Deinitialize ();
        static void Register (const std::string& shortName, const std::string& typeName, Creator creator);
        // std::runtime_error for a type or a name nobody registered.
        static std::string GetName (const std::type_info& typeInfo);
        static Serializable* GetNewSerializable (const std::string& shortName);

    private:
        SerializerFactory () = delete;

        struct ClassEntry
        {
            std::string TypeName;
            Creator CreateInstance;
        };

        static int UseCount;
        static std::map<std::string, ClassEntry>* ClassesByShortName;
        static std::map<std::string, std::string>* ShortNamesByTypeName;
    };
}

// One class of a registration group, under its unqualified name. The trailing
// comma lets entries follow one another, also from a list macro that takes an
// entry macro (extra arguments, such as a base class, are ignored).
#define VARNHOLDE_SERIALIZABLE_ENTRY(className, ...) ::Varnholde::SerializerFactory::Registration::Of<className> (#className),

#endif
