/*
 * Exercises the reference-counted SharedPtr through copying, assignment, Reset, deletion through a
 * base pointer and MakeShared, and checks the 64-bit SharedVal counter. Every fixture test starts
 * with Tracked::Alive at zero and checks in TearDown that it is back at zero, so an object the
 * pointer forgets to delete fails the very test that leaked it. Tracked's Next member lets a chain
 * of nodes own one another, which is what the assignment-from-inside test needs.
 */
#include <list>

#include <gtest/gtest.h>

#include "platform/SharedPtr.h"

namespace Varnholde
{
    namespace
    {
        // Counts live objects, so that a test sees exactly when one is deleted.
        struct Tracked
        {
            // Alive rises on every construction and falls on every destruction, so it counts
            // objects still alive.
            explicit Tracked (int value = 0) : Value (value) { ++Alive; }
            // Virtual, so deleting through a Tracked pointer also runs DerivedTracked's
            // destructor.
            virtual ~Tracked () { --Alive; }
            int Value;
            // Each node holds a share of the next, so dropping the last share of a head frees the
            // whole chain one node after another.
            SharedPtr<Tracked> Next;
            static int Alive;
        };
        int Tracked::Alive = 0;

        struct DerivedTracked : Tracked
        {
            // The flag lives in the test, so it can still be read after the object is gone.
            explicit DerivedTracked (bool& deleted) : Deleted (deleted) { }
            ~DerivedTracked () override { Deleted = true; }
            bool& Deleted;
        };

        class SharedPtrTest : public ::testing::Test
        {
        protected:
            void SetUp () override { Tracked::Alive = 0; }
            // EXPECT rather than ASSERT, since the body has already ended and there is nothing
            // left to stop.
            void TearDown () override { EXPECT_EQ (0, Tracked::Alive) << "an object leaked"; }
        };
    }

    TEST_F (SharedPtrTest, EmptyPointers)
    {
        SharedPtr<Tracked> empty;
        EXPECT_FALSE (empty);
        EXPECT_TRUE (empty.IsNull());
        // Copying, resetting and assigning an empty pointer must not touch any object; the result
        // stays null.
        SharedPtr<Tracked> copy (empty);
        copy.Reset();
        empty = copy;
        EXPECT_EQ (nullptr, empty.get());

        // A null raw pointer gets a counter of its own, and only that goes.
        SharedPtr<Tracked> fromNull (static_cast<Tracked*> (nullptr));
        SharedPtr<Tracked> nullCopy (fromNull);
        EXPECT_TRUE (nullCopy.IsNull());
    }

    TEST_F (SharedPtrTest, LastOfThreeCopiesDeletes)
    {
        SharedPtr<Tracked> first (new Tracked (5));
        {
            // Three shares now exist, made by copy construction and by assignment; leaving the
            // block drops two of them, and the object must survive.
            SharedPtr<Tracked> second (first);
            SharedPtr<Tracked> third;
            third = second;
            EXPECT_EQ (5, third->Value);
            EXPECT_EQ (5, (*second).Value);
        }
        EXPECT_EQ (1, Tracked::Alive);
        // The last share goes here, so the count falls from 1 to 0.
        first.Reset();
        EXPECT_EQ (0, Tracked::Alive);
    }

    TEST_F (SharedPtrTest, SelfAndSharedAssignmentKeepTheObject)
    {
        SharedPtr<Tracked> only (new Tracked);
        SharedPtr<Tracked>& alias = only;
        // Self-assignment through a reference: releasing before acquiring would delete the only
        // object and leave it dangling.
        only = alias;
        EXPECT_EQ (1, Tracked::Alive);
        EXPECT_TRUE (only);

        SharedPtr<Tracked> other (only);
        // Assigning between pointers that already share one object must leave its count unchanged,
        // so after other.Reset the object is still held by only.
        other = only;
        only = other;
        EXPECT_EQ (1, Tracked::Alive);
        other.Reset();
        EXPECT_TRUE (only);
        EXPECT_EQ (1, Tracked::Alive);
    }

    // `p = p->Next` where p holds the last share of the node whose member is
    // the source: releasing first would free the source before it is read.
    // (Under AddressSanitizer the wrong order is a use after free.)
    TEST_F (SharedPtrTest, AssigningFromInsideTheReleasedObject)
    {
        SharedPtr<Tracked> list (new Tracked (1));
        list->Next.Reset (new Tracked (2));
        list->Next->Next.Reset (new Tracked (3));

        int visited = 0;
        while (list)
        {
            EXPECT_EQ (++visited, list->Value);
            // Trace: the values visited are 1, 2, 3, and each step frees the node just left; node
            // 3's Next is empty, so the fourth check of the loop finds list null.
            list = list->Next;
        }
        EXPECT_EQ (3, visited);
        EXPECT_EQ (0, Tracked::Alive);
    }

    TEST_F (SharedPtrTest, ResetWithANewObject)
    {
        SharedPtr<Tracked> sole (new Tracked (1));
        // Sole owner: object 1 is deleted and object 2 takes its place, so the count stays at 1.
        sole.Reset (new Tracked (2));
        EXPECT_EQ (1, Tracked::Alive);
        EXPECT_EQ (2, sole->Value);

        SharedPtr<Tracked> shared (sole);
        // With two shares, Reset leaves object 2 to sole and gives shared a new object 3, so two
        // objects are alive.
        shared.Reset (new Tracked (3));
        EXPECT_EQ (2, Tracked::Alive);
        EXPECT_EQ (2, sole->Value);
        EXPECT_EQ (3, shared->Value);

        // The new share is a sole owner: dropping the other pointer keeps it.
        sole.Reset();
        EXPECT_EQ (3, shared->Value);
        EXPECT_EQ (1, Tracked::Alive);
    }

    TEST_F (SharedPtrTest, DeletesThroughTheVirtualDestructor)
    {
        bool deleted = false;
        {
            SharedPtr<Tracked> base (new DerivedTracked (deleted));
        }
        EXPECT_TRUE (deleted);
    }

    TEST_F (SharedPtrTest, MakeSharedConvertsItsArgument)
    {
        // The argument is handed to the constructor: an int for Tracked, a wide literal for
        // std::wstring.
        SharedPtr<Tracked> made = MakeShared<Tracked> (7);
        EXPECT_EQ (7, made->Value);
        SharedPtr<std::wstring> text = MakeShared<std::wstring> (L"/path");
        EXPECT_EQ (L"/path", *text);
    }

    TEST (SharedValTest, CountsAre64Bit)
    {
        // Starts at 2^32 - 1; Increment and Decrement return the value after the change, so the
        // result is 2^32, where a 32-bit counter would wrap to 0.
        SharedVal<uint64> count (0xFFFFFFFFull);
        EXPECT_EQ (0x100000000ull, count.Increment());
        EXPECT_EQ (0xFFFFFFFFull, count.Decrement());
        count.Set (5);
        EXPECT_EQ (5u, count.Get());
    }
}
