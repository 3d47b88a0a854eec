// The stored-name tables' one road: a picture whose payload stores a name over the file
// "ok", decoded in a folder; the file made where the case says, or the error it shows.
#pragma once

#include "support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

struct StoredName {
    std::string stored;
    std::string created; // under the folder; "" when refused
    std::string message; // the error when refused
    std::string shown;   // the name that error shows
};

inline void expect_stored_names(const std::string &picture, const std::string &folder,
                                const std::vector<StoredName> &cases) {
    for (const StoredName &c : cases) {
        write_png_raw(picture, 40, 40, 2, 8,
                      pack_payload(payload_layout(c.stored, {'o', 'k'}, 2), 40 * 40 * 3));
        RunResult d = run_vesker({picture}, "\n", folder);
        if (c.created.empty()) {
            EXPECT_EQ(d.status, 1) << c.stored;
            EXPECT_TRUE(ends_with(d.out, "enter password: \nerror: " + c.message + " \"" + c.shown +
                                             "\"\n"))
                << d.out;
        } else {
            EXPECT_EQ(d.status, 0) << c.stored << d.out;
            EXPECT_EQ(read_file(folder + "/" + c.created), (Bytes{'o', 'k'})) << c.stored;
        }
    }
}
