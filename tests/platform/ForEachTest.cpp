/*
 * Tests for the foreach and foreach_reverse loop macros. They check that an empty container runs
 * no body, that reverse order works over a temporary, that a map is visited in key order, and that
 * wide strings work. They also check that break and continue act as in an ordinary loop, and that
 * a nested break leaves only the inner loop. Finally, the loop must walk a copy of the container
 * taken at the start, and an exception must end it.
 */
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ForEach.h"
#include "platform/SharedPtr.h"

namespace Varnholde
{
    TEST (ForEachTest, VisitsInContainerOrder)
    {
        std::vector<int> none;
        int bodies = 0;
        // With an empty vector the body must not run, so bodies stays 0.
        foreach (int unused, none)
        {
            (void) unused;
            ++bodies;
        }
        EXPECT_EQ (0, bodies);

        std::string visited;
        // The string is a temporary, so the macro must keep it alive for the whole loop; in
        // reverse the visits are c, b, a.
        foreach_reverse (char c, std::string ("abc"))
            visited += c;
        EXPECT_EQ ("cba", visited);

        typedef std::map<int, char> CharacterMap;
        CharacterMap map { { 3, 'c' }, { 1, 'a' }, { 2, 'b' } };
        visited.clear();
        // A std::map visits in key order 1, 2, 3, whatever order the initialiser lists, so the
        // result is "abc".
        foreach (const CharacterMap::value_type& entry, map)
            visited += entry.second;
        EXPECT_EQ ("abc", visited);

        std::list<std::wstring> paths { L"/a", L"/b" };
        std::wstring joined;
        foreach (const std::wstring& path, paths)
            joined += path;
        EXPECT_EQ (L"/a/b", joined);
    }

    TEST (ForEachTest, BreakAndContinue)
    {
        std::vector<int> numbers { 1, 2, 3, 4, 5 };
        std::vector<int> visited;
        // Trace: 1 is pushed, 2 is skipped by continue, 3 is pushed, 4 is pushed and then breaks,
        // and 5 is never visited, giving {1, 3, 4}.
        foreach (int n, numbers)
        {
            if (n == 2)
                continue;
            visited.push_back (n);
            if (n == 4)
                break;
        }
        EXPECT_EQ ((std::vector<int> { 1, 3, 4 }), visited);

        // A loop after a broken one starts afresh.
        int count = 0;
        foreach (int n, numbers)
            count += n > 0;
        EXPECT_EQ (5, count);
    }

    TEST (ForEachTest, NestedLoops)
    {
        std::vector<int> outer { 1, 2 };
        std::vector<int> inner { 10, 20 };
        int sum = 0;
        foreach (int a, outer)
        {
            // Break leaves only this inner loop, so each a counts just b = 10: 1*10 + 2*10 = 30.
            foreach (int b, inner)
            {
                if (b == 20)
                    break;
                sum += a * b;
            }
        }
        EXPECT_EQ (30, sum);
    }

    TEST (ForEachTest, WalksASnapshot)
    {
        std::list<SharedPtr<int> > items { SharedPtr<int> (new int (1)), SharedPtr<int> (new int (2)), SharedPtr<int> (new int (3)) };
        std::vector<int> visited;
        foreach (SharedPtr<int> item, items)
        {
            // Removing everything, then adding, changes nothing for the loop;
            // the removed objects stay alive until it ends.
            items.clear();
            items.push_back (SharedPtr<int> (new int (99)));
            // Only the three original values 1, 2, 3 are seen, never the 99 pushed in during the
            // loop.
            visited.push_back (*item);
        }

        EXPECT_EQ ((std::vector<int> { 1, 2, 3 }), visited);
        // Each of the three bodies clears the list and adds one element, so one element is left.
        EXPECT_EQ (1u, items.size());
    }

    TEST (ForEachTest, ExceptionInTheBodyLeavesTheLoop)
    {
        std::vector<int> numbers { 1, 2, 3 };
        int bodies = 0;
        try
        {
            foreach (int n, numbers)
            {
                ++bodies;
                // The throw at n == 2 leaves the loop before 3 is visited, so bodies ends at 2.
                if (n == 2)
                    throw 1;
            }
        }
        catch (int)
        {
        }
        EXPECT_EQ (2, bodies);
    }
}
