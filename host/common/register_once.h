// The rule both registries keep: registration order, and a record registered twice (the same
// record, or another under a name already taken, as a second copy of a module brings) kept once.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

template <typename Record>
void register_once(std::vector<Record *> &list, Record *record)
{
    auto taken = [&](const Record *r) {
        return r == record || (r->name && record->name && std::strcmp(r->name, record->name) == 0);
    };
    if (std::none_of(list.begin(), list.end(), taken))
        list.push_back(record);
}
