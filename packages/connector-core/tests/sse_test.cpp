/*
 * Checks that a server-sent event stream gives the same events however its bytes are cut, and that
 * the data lines of one event are joined as they should be. The splitter tests share one helper,
 * which drains the finished events after each piece and appends the leftover last, so the final
 * element is the unterminated tail. The data tests hand event text straight to the parser.
 */
#include "net/sse.hpp"

#include <gtest/gtest.h>

using drevon_connector_core::net::sse_event_data;
using drevon_connector_core::net::SseEventSplitter;

namespace {

// Every event the splitter yields for these pieces, then what `finish` leaves.
std::vector<std::string> split(const std::vector<std::string>& pieces) {
    SseEventSplitter splitter;
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        splitter.feed(piece);
        while (auto event = splitter.next_event()) out.push_back(*event);
    }
    // Pushed even when empty, so a stream that ends on a blank line gives a last "".
    out.push_back(splitter.finish());
    return out;
}

}  // namespace

TEST(SseEventSplitter, cuts_events_after_blank_lines_and_deletes_carriage_returns) {
    EXPECT_EQ(split({"data: a\r\n\r\nevent: x\ndata: b\n\ndata: tail"}),
              (std::vector<std::string>{"data: a\n\n", "event: x\ndata: b\n\n", "data: tail"}));
    // A CR between two LFs disappears, so CR LF CR LF ends an event too.
    EXPECT_EQ(split({"data: a\n\r\n"}), (std::vector<std::string>{"data: a\n\n", ""}));
    EXPECT_EQ(split({}), (std::vector<std::string>{""}));
}

TEST(SseEventSplitter, pieces_split_anywhere_give_the_same_text_as_one_piece) {
    // Two-, three- and four-byte characters, an invalid byte, a truncated
    // sequence followed by ASCII, and CR LF line ends.
    const std::string stream =
        "data: {\"t\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\r\n\r\n"
        "data: bad \xFF and cut \xE2\x82 x\n\n"
        "data: \xF0\x9F\x98\x81";
    const auto whole = split({stream});
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0], "data: {\"t\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n\n");
    // The stray FF becomes one U+FFFD (EF BF BD), and the cut-off pair E2 82 also becomes one, not
    // one per byte.
    EXPECT_EQ(whole[1], "data: bad \xEF\xBF\xBD and cut \xEF\xBF\xBD x\n\n");
    EXPECT_EQ(whole[2], "data: \xF0\x9F\x98\x81");

    // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts fall inside
    // characters and between CR and LF too.
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
        EXPECT_EQ(split({stream.substr(0, cut), stream.substr(cut)}), whole) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(split(bytes), whole);
}

TEST(SseEventSplitter, an_unfinished_character_at_the_end_becomes_a_replacement) {
    EXPECT_EQ(split({"data: x\xF0\x9F", "\x98"}), (std::vector<std::string>{"data: x\xEF\xBF\xBD"}));
}

TEST(SseEventData, joins_data_lines_and_ignores_the_other_fields) {
    struct Case {
        const char* event;
        const char* data;
    };
    // One space after the colon is dropped, so two leave one. An empty first data line adds no
    // newline, but a later one does.
    const Case cases[] = {
        {"data:{\"a\":1}\n\n", "{\"a\":1}"},
        {"data: {\"a\":1}\n\n", "{\"a\":1}"},
        {"data:  two spaces\n\n", " two spaces"},
        {"data: {\"a\":\ndata: 1}\n\n", "{\"a\":\n1}"},
        {"event: message\nid: 4\nretry: 10\n: comment\ndata\nDATA: no\ndata: kept\n\n", "kept"},
        {"data: no closing blank line", "no closing blank line"},
        {"data: a\r\ndata: b\r\n", "a\nb"},
        {"data:\ndata: x\n", "x"},
        {"data: x\ndata:\n", "x\n"},
        {": only a comment\n\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sse_event_data(c.event), c.data) << c.event;
}
