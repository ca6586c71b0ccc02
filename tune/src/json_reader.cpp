// SPDX-License-Identifier: BSD-2-Clause
// JSON documents: nlohmann-json's parser with a reader of its events that
// keeps the parts a document's reader uses, refuses a key given twice (which
// nlohmann-json would settle silently), and names every fault by its place
// in the document.
#include "json_reader.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace cnrtune {

namespace {

constexpr size_t kQuoteLength = 32;

// A text cut to a few dozen characters for a message.
std::string clipped(const std::string &text)
{
    return text.size() <= kQuoteLength ? text : text.substr(0, kQuoteLength - 3) + "...";
}

bool isNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool isNumberStart(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
}

// Whether text is a number as JSON writes one:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? (no '+' sign, no leading zero).
bool jsonNumber(const std::string &text)
{
    const size_t n = text.size();
    size_t i = 0;
    const auto digits = [&]() {
        const size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < n && text[i] == '-') {
        ++i;
    }
    if (i < n && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == n;
}

// Why a run of number characters is not a number as JSON writes one.
const char *numberHint(const std::string &run)
{
    const size_t sign = run[0] == '-' ? 1 : 0;
    if (run[0] == '+') {
        return " (no '+' sign)";
    }
    if (run.size() > sign + 1 && run[sign] == '0' && run[sign + 1] >= '0' && run[sign + 1] <= '9') {
        return " (no leading zero)";
    }
    return "";
}

// nlohmann-json's account of a fault, without its lead ("[json.exception.
// parse_error.101] parse error at line 1, column 7: "), and with the text it
// last read, which may be as long as the document, cut short.
std::string accountOf(const nlohmann::detail::exception &e)
{
    std::string m = e.what();
    const size_t lead = m.find("] ");
    if (m.rfind("[json.", 0) == 0 && lead != std::string::npos) {
        m.erase(0, lead + 2);
    }
    const size_t colon = m.find(": ");
    if (m.rfind("parse error", 0) == 0 && colon != std::string::npos) {
        m.erase(0, colon + 2);
    }
    const std::string quote = "last read: '";
    const size_t from = m.find(quote);
    if (from != std::string::npos) {
        const size_t start = from + quote.size();
        const size_t close = m.find("'; ", start);
        const size_t stop = close != std::string::npos ? close : m.rfind('\'');
        if (stop != std::string::npos && stop >= start) {
            m = m.substr(0, start) + clipped(m.substr(start, stop - start)) + m.substr(stop);
        }
    }
    return m;
}

// The length in the text of the token nlohmann-json quotes, which shows a
// control character (only ever its last, the one that ended it) as <U+XXXX>.
size_t tokenLength(const std::string &token)
{
    const size_t n = token.size();
    return n >= 8 && token[n - 1] == '>' && token.compare(n - 8, 3, "<U+") == 0 ? n - 7 : n;
}

bool contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// The reader of the parser's events (nlohmann-json's SAX interface).
class Reader {
  public:
    Reader(const char *text, size_t length, const ReadRules &rules, Json &doc, Fault &fault)
        : text_(text), length_(length), rules_(rules), doc_(doc), fault_(fault)
    {
    }

    bool null() { return scalar(Json(nullptr), false); }
    bool boolean(bool v) { return scalar(Json(v), false); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v), true); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), true); }
    bool number_float(Json::number_float_t v, const std::string &) { return scalar(Json(v), true); }
    bool string(std::string &v) { return scalar(Json(std::move(v)), false); }
    bool binary(Json::binary_t &) { return scalar(Json(nullptr), false); }  // never in JSON text
    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string &key);
    bool parse_error(size_t position, const std::string &token, const nlohmann::detail::exception &e);

  private:
    struct Frame {
        Json *value = nullptr;  // the container in the document, or null when it is dropped
        bool object = false;
        bool dropped = false;   // part of a member that is not kept
        bool haveKey = false;   // an object's member under way
        bool dropMember = false;  // ... which is not kept
        size_t count = 0;    // an array's elements so far
        std::string key;     // an object's last key
        std::set<std::string> keys;
    };

    bool begin();
    bool keepOne();
    Json *place(Json &&value);
    bool scalar(Json &&value, bool number);
    bool open(bool object);
    bool close();
    void ended();
    bool refuse(const std::string &where, const std::string &what, bool syntax);
    std::string pathTo(size_t frames, bool pending) const;
    std::string lastValuePath() const;
    std::string placeOf(const std::string &path) const { return path.empty() ? rules_.root : path; }

    const char *text_;
    size_t length_;
    const ReadRules &rules_;
    Json &doc_;
    Fault &fault_;
    std::vector<Frame> frames_;
    size_t values_ = 0;
    bool started_ = false;
    bool done_ = false;
    bool lastNumber_ = false;
};

// The path of the value under way in the first `frames` containers: of the
// member or element under way in the last of them when `pending`, else of
// that container itself. A dropped member's inside is named by its key.
std::string Reader::pathTo(size_t frames, bool pending) const
{
    std::string path;
    for (size_t i = 0; i < frames && !frames_[i].dropped; ++i) {
        const Frame &f = frames_[i];
        const bool last = i + 1 == frames;
        if (last && !pending) {
            break;
        }
        if (f.object) {
            if (!last || f.haveKey) {
                path = memberPath(path, f.key);
            }
        } else {
            path = elementPath(path, last ? f.count : f.count - 1);
        }
    }
    return path;
}

// The path of the value that ended last, in the innermost container.
std::string Reader::lastValuePath() const
{
    const Frame &top = frames_.back();
    const std::string path = pathTo(frames_.size(), false);
    if (top.dropped) {
        return path;
    }
    return top.object ? memberPath(path, top.key) : elementPath(path, top.count - 1);
}

bool Reader::refuse(const std::string &where, const std::string &what, bool syntax)
{
    fault_.message = where.empty() ? what : where + ": " + what;
    fault_.syntax = syntax;
    return false;
}

// Every event: the limits of depth and size.
bool Reader::begin()
{
    started_ = true;
    lastNumber_ = false;
    if (frames_.size() > rules_.maxDepth) {
        return refuse(rules_.root, "values are nested more than " + std::to_string(rules_.maxDepth) + " deep", false);
    }
    return true;
}

// One more value kept, or key read: within the limit.
bool Reader::keepOne()
{
    if (++values_ > rules_.maxValues) {
        return refuse(rules_.root, "too many values (more than " + std::to_string(rules_.maxValues) + ")", false);
    }
    return true;
}

// Puts a value where the document is under way; null when it is dropped.
Json *Reader::place(Json &&value)
{
    if (frames_.empty()) {
        doc_ = std::move(value);
        return &doc_;
    }
    Frame &top = frames_.back();
    if (top.dropped || (top.object && top.dropMember)) {
        return nullptr;
    }
    if (top.object) {
        Json &slot = (*top.value)[top.key];
        slot = std::move(value);
        return &slot;
    }
    top.value->push_back(std::move(value));
    return &top.value->back();
}

bool Reader::scalar(Json &&value, bool number)
{
    if (!begin()) {
        return false;
    }
    if (place(std::move(value)) != nullptr && !keepOne()) {
        return false;
    }
    if (!frames_.empty() && !frames_.back().object) {
        ++frames_.back().count;
    }
    ended();
    lastNumber_ = number;
    return true;
}

bool Reader::open(bool object)
{
    if (!begin()) {
        return false;
    }
    const bool dropped = !frames_.empty() &&
                         (frames_.back().dropped || (frames_.back().object && frames_.back().dropMember));
    Json *value = dropped ? nullptr : place(Json(object ? Json::value_t::object : Json::value_t::array));
    if (value != nullptr && !keepOne()) {
        return false;
    }
    if (!frames_.empty() && !frames_.back().object) {
        ++frames_.back().count;
    }
    Frame frame;
    frame.value = value;
    frame.object = object;
    frame.dropped = dropped;
    frames_.push_back(std::move(frame));
    return true;
}

bool Reader::close()
{
    lastNumber_ = false;
    values_ -= frames_.back().keys.size();
    frames_.pop_back();
    ended();
    return true;
}

// A value has ended (an array counts its elements as they begin): the next
// member or element is under way.
void Reader::ended()
{
    if (frames_.empty()) {
        done_ = true;
    } else if (frames_.back().object) {
        frames_.back().haveKey = false;
        frames_.back().dropMember = false;
    }
}

bool Reader::key(std::string &key)
{
    if (!begin()) {
        return false;
    }
    Frame &top = frames_.back();
    if (!top.keys.insert(key).second) {
        const std::string object = pathTo(frames_.size(), false);
        const std::string clip = clipped(key);
        const std::string name = !object.empty()       ? object + "." + clip
                                 : *rules_.root != '\0' ? std::string(rules_.root) + "." + clip
                                                        : "field \"" + clip + "\"";
        return refuse("", name + " is given twice", false);
    }
    if (!keepOne()) {
        return false;
    }
    top.key = key;
    top.haveKey = true;
    top.dropMember = !top.dropped && rules_.keep != nullptr && !rules_.keep(rules_.context, frames_.size(), key);
    return true;
}

// A fault of the text: named by the value it lies in, and for a number as
// JSON does not write one (nlohmann-json stops at the character it cannot
// take, or after the part it could), by the whole run of number characters.
bool Reader::parse_error(size_t position, const std::string &token, const nlohmann::detail::exception &e)
{
    const std::string account = accountOf(e);
    // The last character nlohmann-json read, and its line and column.
    const size_t stop = std::max<size_t>(std::min(position, length_), 1) - 1;
    fault_.line = 1 + static_cast<size_t>(std::count(text_, text_ + stop, '\n'));
    const char *lineStart = text_ + stop;
    while (lineStart > text_ && lineStart[-1] != '\n') {
        --lineStart;
    }
    fault_.column = static_cast<size_t>(text_ + stop - lineStart) + 1;
    if (!started_) {
        const bool atEnd = contains(account, "end of input");
        return refuse(rules_.root, atEnd ? "expected '{' before the end of the text" : "expected '{'", true);
    }
    if (done_) {
        return refuse(rules_.root, "text after the end of the document", true);
    }
    if (!frames_.empty() && !frames_[0].object) {
        return refuse(rules_.root, "expected '{'", true);  // a document is an object
    }
    const bool literal = contains(account, "invalid literal");
    if (e.id == 406 || literal || contains(account, "invalid number") || contains(account, "number literal")) {
        size_t last = stop;
        if (!isNumberChar(text_[last]) && last > 0) {
            --last;
        }
        if (isNumberChar(text_[last])) {
            size_t from = last, to = last + 1;
            while (from > 0 && isNumberChar(text_[from - 1])) {
                --from;
            }
            while (to < length_ && isNumberChar(text_[to])) {
                ++to;
            }
            while (from < last && !isNumberStart(text_[from])) {
                ++from;
            }
            const std::string run(text_ + from, to - from);
            const bool written = jsonNumber(run);
            if (run.find_first_of("0123456789") != std::string::npos && (!written || e.id == 406)) {
                // The run began with a number the parser took whole when
                // the token it stopped at starts after the run does.
                const size_t length = tokenLength(token);
                const size_t tokenStart = literal ? stop : stop + 1 - std::min(length, stop + 1);
                const bool taken = lastNumber_ && from < tokenStart;
                return refuse(placeOf(taken ? lastValuePath() : pathTo(frames_.size(), true)),
                              "'" + clipped(run) + "' is not a number" +
                                  (written ? "" : std::string(" as JSON writes one") + numberHint(run)),
                              true);
            }
        }
    }
    if (contains(account, "forbidden character after backslash")) {
        return refuse(placeOf(pathTo(frames_.size(), true)), std::string("a bad escape '\\") + text_[stop] + "'", true);
    }
    // Where a value was expected, the value's place; else the container's.
    const bool value = account.rfind("syntax error while parsing value", 0) == 0 || e.id == 406;
    return refuse(placeOf(pathTo(frames_.size(), value)), account, true);
}

}  // namespace

std::string memberPath(const std::string &path, const std::string &key)
{
    return path.empty() ? clipped(key) : path + "." + clipped(key);
}

std::string elementPath(const std::string &path, size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

bool numberOf(const Json &value, double &out)
{
    if (const auto *u = value.get_ptr<const Json::number_unsigned_t *>()) {
        out = static_cast<double>(*u);
    } else if (const auto *i = value.get_ptr<const Json::number_integer_t *>()) {
        out = static_cast<double>(*i);
    } else if (const auto *f = value.get_ptr<const Json::number_float_t *>()) {
        out = *f;
    } else {
        return false;
    }
    return true;
}

std::string shortForm(const Json &value)
{
    if (value.is_array()) {
        return "an array of " + std::to_string(value.size()) + " values";
    }
    if (value.is_object()) {
        return "an object of " + std::to_string(value.size()) + " fields";
    }
    return clipped(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool readDocument(const char *text, size_t length, const ReadRules &rules, Json &doc, Fault &fault)
{
    Reader reader(text, length, rules, doc, fault);
    if (Json::sax_parse(text, text + length, &reader, Json::input_format_t::json, true, false)) {
        return true;
    }
    if (fault.message.empty()) {
        fault.message = "not a document";
        fault.syntax = true;
    }
    return false;
}

void putMessage(const char *message, size_t length, char *error, size_t size)
{
    if (error == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(length, size - 1);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        error[i] = c < 0x20 || c == 0x7f ? '?' : message[i];
    }
    error[n] = '\0';
}

}  // namespace cnrtune
