// Every check the service applies to a request: route, query, date, host, authorization,
// headers and body, each failure recorded.
#include "request_check.h"

#include "base64.h"
#include "hmac_signature.h"
#include "http_date.h"
#include "query_string.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvora_standin {

namespace {

// Judges one raw request and returns it parsed, together with a problem text for each failed check
// and a single verdict. inspectRequest splits the target, decodes the query and then runs the
// checks one after another; a failed check does not stop the later ones, so one bad request can
// list several problems. The checks share a Findings object that writes into the request being
// built, and the verdict is the failure with the lowest rank, whatever order the checks run in.
// The body check also fills the JSON, prompt and size fields of the request.
constexpr std::chrono::seconds kAllowedClockSkew{300};
constexpr const char* kSignedHeaders = "host date request-line";

struct Size {
    int width;
    int height;
};
// Width and height count as a pair, so a turned size needs an entry of its own: 640x360 is listed,
// 360x640 is not.
constexpr Size kSupportedSizes[] = {{512, 512}, {640, 360}, {640, 480},  {640, 640},  {680, 512},
                                    {512, 680}, {768, 768}, {720, 1280}, {1280, 720}, {1024, 1024}};

// Lower rank wins: the service stops at the first gate a request fails.
int rank(Verdict v)
{
    switch (v) {
        case Verdict::NoRoute:
            return 0;
        case Verdict::BadDate:
            return 1;
        case Verdict::BadSignature:
            return 2;
        case Verdict::BadRequest:
            return 3;
        case Verdict::UnsupportedSize:
            return 4;
        case Verdict::Valid:
            break;
    }
    // Valid ranks behind all failures, so the first failure reported replaces it.
    return 5;
}

// Holds a reference to the request it reports on, so that request must outlive it. Checks report
// through fail() rather than pushing to problems themselves, which keeps the verdict in step with
// the list.
class Findings {
public:
    explicit Findings(ReceivedRequest& request) : request_(request) {}

    void fail(Verdict verdict, std::string text)
    {
        request_.problems.push_back(std::move(text));
        // The strict comparison moves the verdict to lower ranks and not back. After BadRequest
        // (3) a BadDate (1) takes over, and a later BadRequest adds its text but leaves BadDate
        // standing.
        if (rank(verdict) < rank(request_.verdict)) request_.verdict = verdict;
    }

private:
    ReceivedRequest& request_;
};

bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts matter too: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string> headerValues(const std::multimap<std::string, std::string>& headers,
                                      const std::string& name)
{
    // Header names keep the case they were received with, so this scans the whole map instead of
    // looking up one key. Repeated headers all come back, which lets callers insist on exactly
    // one.
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) values.push_back(value);
    }
    return values;
}

std::optional<std::string> queryValue(const std::vector<std::pair<std::string, std::string>>& params,
                                      const std::string& name)
{
    // The first match wins and case counts. A repeated parameter is not noticed here;
    // checkQueryShape reports it.
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::string hostWithoutPort(const std::string& hostHeader)
{
    // A bracketed IPv6 address contains colons itself, so it is cut after ']': "[::1]:8080" gives
    // "[::1]". Other hosts are cut at the first colon, and one without a colon is returned whole.
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const std::size_t close = hostHeader.find(']');
        return close == std::string::npos ? hostHeader : hostHeader.substr(0, close + 1);
    }
    return hostHeader.substr(0, hostHeader.find(':'));
}

std::string visible(const std::string& text)
{
    // Writes line breaks as a backslash and 'n', so a quoted multi-line text stays on one line of
    // its problem message.
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Splits `name="value", name="value"` into its pairs; nothing unless the whole text has that shape.
std::optional<std::vector<std::pair<std::string, std::string>>> parseAuthorizationItems(
    const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t pos = 0;
    while (true) {
        const std::size_t eq = text.find("=\"", pos);
        // Looks for the two characters =" together. An item without a name (eq == pos) is refused,
        // and so is empty text, where nothing is found.
        if (eq == std::string::npos || eq == pos) return std::nullopt;
        // A value runs to the next quote, with no escape for a quote inside it. The search for the
        // next item starts behind that quote, so base64 padding just before it, as in
        // signature="abc=", is not taken for a new item.
        const std::size_t close = text.find('"', eq + 2);
        if (close == std::string::npos) return std::nullopt;
        items.emplace_back(text.substr(pos, eq - pos), text.substr(eq + 2, close - eq - 2));
        pos = close + 1;
        // The text may end only right after a closing quote. A trailing ", " passes the separator
        // test below, but the next round finds no item and returns nothing.
        if (pos == text.size()) return items;
        if (text.compare(pos, 2, ", ") != 0) return std::nullopt;
        pos += 2;
    }
}

void checkRoute(const ReceivedRequest& r, Findings& findings)
{
    if (r.method != "POST") findings.fail(Verdict::NoRoute, "method is " + r.method + ", not POST");
    if (r.path != kServicePath) {
        findings.fail(Verdict::NoRoute, "path is \"" + r.path + "\", not \"" + kServicePath + "\"");
    }
}

void checkQueryShape(const ReceivedRequest& r, Findings& findings)
{
    std::vector<std::string> names;
    for (const auto& param : r.queryParams) names.push_back(param.first);
    const std::vector<std::string> expected = {"authorization", "date", "host"};
    // Comparing whole vectors covers names, count and order at once, so a missing, extra, repeated
    // or swapped parameter fails here.
    if (names != expected) {
        std::string listed;
        for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
        findings.fail(Verdict::BadRequest,
                      "query parameters are [" + listed + "], not [authorization, date, host] in this order");
    }
}

void checkDate(const std::optional<std::string>& date, std::chrono::system_clock::time_point now,
               Findings& findings)
{
    if (!date) {
        findings.fail(Verdict::BadDate, "no date query parameter");
        return;
    }
    const auto when = parseImfFixdate(*date);
    if (!when) {
        findings.fail(Verdict::BadDate, "date \"" + *date + "\" is not an IMF-fixdate");
        return;
    }
    // Positive for a date in the past, negative for one in the future; both limits are tested. The
    // cast drops fractions, so 300.9 s counts as 300 and passes, while 301 s is reported.
    const auto skew = std::chrono::duration_cast<std::chrono::seconds>(now - *when);
    if (skew > kAllowedClockSkew || skew < -kAllowedClockSkew) {
        findings.fail(Verdict::BadDate, "date \"" + *date + "\" is " + std::to_string(skew.count()) +
                                            " s away from now (at most " +
                                            std::to_string(kAllowedClockSkew.count()) + " s allowed)");
    }
}

void checkHost(const ReceivedRequest& r, const std::optional<std::string>& host,
               const std::string& expectedHost, Findings& findings)
{
    if (!host) {
        findings.fail(Verdict::BadSignature, "no host query parameter");
        return;
    }
    const auto hostHeaders = headerValues(r.headers, "Host");
    const std::string headerHost = hostHeaders.empty() ? std::string() : hostWithoutPort(hostHeaders.front());
    // The parameter may match either the Host header or expectedHost, so a request sent to a local
    // address can still carry the service's host name. Without the emptiness test, an empty
    // parameter would match an expectedHost that is not set.
    if (*host != headerHost && (expectedHost.empty() || *host != expectedHost)) {
        std::string text =
            "host parameter \"" + *host + "\" is not the Host header's host \"" + headerHost + "\"";
        if (!expectedHost.empty()) text += " nor \"" + expectedHost + "\"";
        findings.fail(Verdict::BadSignature, text);
    }
}

void checkAuthorization(const std::optional<std::string>& authorization,
                        const std::optional<std::string>& date, const std::optional<std::string>& host,
                        const Credentials& credentials, Findings& findings)
{
    if (!authorization) {
        findings.fail(Verdict::BadSignature, "no authorization query parameter");
        return;
    }
    const auto origin = decodeBase64(*authorization);
    if (!origin) {
        findings.fail(Verdict::BadSignature, "authorization \"" + *authorization + "\" is not base64");
        return;
    }
    const auto items = parseAuthorizationItems(*origin);
    const std::vector<std::string> expectedNames = {"api_key", "algorithm", "headers", "signature"};
    // The size is tested before any item is indexed, and the loop stops at the first name that
    // differs. Past this block, items 0 to 3 exist and are in the expected order.
    bool shaped = items && items->size() == expectedNames.size();
    for (std::size_t i = 0; shaped && i < expectedNames.size(); ++i)
        shaped = (*items)[i].first == expectedNames[i];
    if (!shaped) {
        findings.fail(Verdict::BadSignature, "authorization decodes to '" + *origin +
                                                 "', not api_key=\"...\", algorithm=\"...\", "
                                                 "headers=\"...\", signature=\"...\"");
        return;
    }
    const std::string& apiKey = (*items)[0].second;
    const std::string& algorithm = (*items)[1].second;
    const std::string& headers = (*items)[2].second;
    const std::string& signature = (*items)[3].second;
    // The key, algorithm and header list are judged separately without returning, so several
    // mistakes in one authorization are all reported.
    if (apiKey != credentials.apiKey)
        findings.fail(Verdict::BadSignature, "api_key \"" + apiKey + "\" is not known");
    if (algorithm != "hmac-sha256") {
        findings.fail(Verdict::BadSignature, "algorithm is \"" + algorithm + "\", not \"hmac-sha256\"");
    }
    if (headers != kSignedHeaders) {
        findings.fail(Verdict::BadSignature,
                      "signed headers are \"" + headers + "\", not \"" + kSignedHeaders + "\"");
    }
    if (!date || !host) return;  // already reported; nothing to recompute the signature from
    // The request line is the fixed one, not the received method and path. A client that signs
    // correctly but sends GET therefore gets the route problem without a signature mismatch on
    // top.
    const std::string signedText =
        signatureOrigin(*host, *date, std::string("POST ") + kServicePath + " HTTP/1.1");
    // Uses the secret of the configured account even when the api_key did not match, so a foreign
    // key usually brings a second problem here.
    if (signature != hmacSha256Base64(credentials.secretKey, signedText)) {
        findings.fail(Verdict::BadSignature, "signature does not match the HMAC-SHA256 of '" +
                                                 visible(signedText) + "' under the secret of api_key \"" +
                                                 credentials.apiKey + "\"");
    }
}

void checkContentHeaders(const ReceivedRequest& r, Findings& findings)
{
    const auto contentTypes = headerValues(r.headers, "Content-Type");
    // The value is compared as a whole, so "application/json; charset=utf-8" is refused, as is a
    // repeated header.
    if (contentTypes.size() != 1 || contentTypes.front() != "application/json") {
        std::string seen;
        for (const auto& v : contentTypes) seen += (seen.empty() ? "" : ", ") + ("\"" + v + "\"");
        findings.fail(Verdict::BadRequest,
                      "Content-Type is [" + seen + "], not exactly one \"application/json\"");
    }
    // This is a header of its own named charset, not the parameter of Content-Type.
    const auto charsets = headerValues(r.headers, "charset");
    if (charsets.size() != 1 || charsets.front() != "UTF-8") {
        std::string seen;
        for (const auto& v : charsets) seen += (seen.empty() ? "" : ", ") + ("\"" + v + "\"");
        findings.fail(Verdict::BadRequest, "charset header is [" + seen + "], not exactly one \"UTF-8\"");
    }
}

// Reports members of `value` other than `names` and members of `names` it lacks.
bool expectMembers(const Json::Value& value, const std::string& path,
                   std::initializer_list<const char*> names, Findings& findings)
{
    // Reading the member names below needs an object, so other types, null included, end here.
    if (!value.isObject()) {
        findings.fail(Verdict::BadRequest, path + " is not an object");
        return false;
    }
    for (const auto& member : value.getMemberNames()) {
        const bool known =
            std::any_of(names.begin(), names.end(), [&](const char* name) { return member == name; });
        if (!known) findings.fail(Verdict::BadRequest, path + "." + member + " is not expected");
    }
    bool complete = true;
    for (const char* name : names) {
        if (!value.isMember(name)) {
            findings.fail(Verdict::BadRequest, path + "." + name + " is missing");
            complete = false;
        }
    }
    // True means that all the names are present, so the caller may read them. Unexpected members
    // are reported but do not make the result false.
    return complete;
}

// Tests the stored type because jsoncpp's isInt() also accepts a real number without a fraction:
// 512.0 is refused here, 512 is not.
bool isJsonInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

void checkDimension(const Json::Value& chat, const char* name, int& out, Findings& findings)
{
    // A missing member has already been reported by expectMembers; the output keeps its value of
    // 0.
    if (!chat.isMember(name)) return;
    const Json::Value& v = chat[name];
    // isInt() adds the range test that asInt() relies on: 4294967295 is a JSON integer but does
    // not fit an int.
    if (isJsonInteger(v) && v.isInt()) {
        out = v.asInt();
    } else {
        findings.fail(Verdict::BadRequest,
                      std::string("body.parameter.chat.") + name + " is not a JSON integer");
    }
}

void checkBody(ReceivedRequest& r, const Credentials& credentials, Findings& findings)
{
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, duplicate keys and text after the document, which jsoncpp's
    // default settings let through.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(r.body.data(), r.body.data() + r.body.size(), &root, &errors)) {
        findings.fail(Verdict::BadRequest, "body is not JSON: " + errors.substr(0, errors.find('\n')));
        return;
    }
    // Copied before the lookups below, because operator[] on the non-const root inserts a null
    // member for a missing name. The stored JSON thus shows the body as received.
    r.bodyJson = root;
    if (!expectMembers(root, "body", {"header", "parameter", "payload"}, findings)) {
        // Missing members do not end the check, so the sections that are there still get examined.
        // A root that is not an object must stop here, since jsoncpp throws when it is indexed by
        // name.
        if (!root.isObject()) return;
    }

    const Json::Value& header = root["header"];
    if (expectMembers(header, "body.header", {"app_id"}, findings)) {
        if (!header["app_id"].isString()) {
            findings.fail(Verdict::BadRequest, "body.header.app_id is not a string");
        } else if (header["app_id"].asString() != credentials.appId) {
            findings.fail(Verdict::BadRequest, "body.header.app_id \"" + header["app_id"].asString() +
                                                   "\" is not the account's app id");
        }
    }

    const Json::Value& parameter = root["parameter"];
    bool sizeGiven = false;
    if (expectMembers(parameter, "body.parameter", {"chat"}, findings)) {
        const Json::Value& chat = parameter["chat"];
        const bool complete =
            expectMembers(chat, "body.parameter.chat", {"domain", "width", "height"}, findings);
        // Runs even when a member is missing, so the others are still checked; that is why each
        // one is tested for presence before it is read.
        if (chat.isObject()) {
            if (chat.isMember("domain") &&
                (!chat["domain"].isString() || chat["domain"].asString() != "general")) {
                findings.fail(Verdict::BadRequest, "body.parameter.chat.domain is not \"general\"");
            }
            // Counted after the domain check, so a wrong domain does not hide an unsupported size.
            // A width of "512" as a string raises the count, and the size, still 0 in one
            // dimension, is not judged.
            const std::size_t before = r.problems.size();
            checkDimension(chat, "width", r.width, findings);
            checkDimension(chat, "height", r.height, findings);
            sizeGiven = complete && r.problems.size() == before;
        }
    }

    const Json::Value& payload = root["payload"];
    if (expectMembers(payload, "body.payload", {"message"}, findings)) {
        const Json::Value& message = payload["message"];
        if (expectMembers(message, "body.payload.message", {"text"}, findings)) {
            const Json::Value& text = message["text"];
            // Requiring exactly one element makes text[0] below a valid access.
            if (!text.isArray() || text.size() != 1) {
                findings.fail(Verdict::BadRequest, "body.payload.message.text is not an array of one object");
            } else if (expectMembers(text[0], "body.payload.message.text[0]", {"role", "content"},
                                     findings)) {
                if (!text[0]["role"].isString() || text[0]["role"].asString() != "user") {
                    findings.fail(Verdict::BadRequest, "body.payload.message.text[0].role is not \"user\"");
                }
                if (text[0]["content"].isString()) {
                    // Kept even if other checks failed, so the prompt of a refused request can
                    // still be read. An empty string is accepted.
                    r.prompt = text[0]["content"].asString();
                } else {
                    findings.fail(Verdict::BadRequest,
                                  "body.payload.message.text[0].content is not a string");
                }
            }
        }
    }

    // Judged only when both dimensions were read and no chat member was missing. If the body has
    // other faults as well, BadRequest (3) outranks UnsupportedSize (4) and stays the verdict.
    if (sizeGiven && !isSupportedSize(r.width, r.height)) {
        findings.fail(Verdict::UnsupportedSize, "image size " + std::to_string(r.width) + "x" +
                                                    std::to_string(r.height) + " is not supported");
    }
}

}  // namespace

bool isSupportedSize(int width, int height)
{
    return std::any_of(std::begin(kSupportedSizes), std::end(kSupportedSizes),
                       [&](const Size& s) { return s.width == width && s.height == height; });
}

ReceivedRequest inspectRequest(const RawHttpRequest& raw, const Credentials& credentials,
                               const std::string& expectedHost, std::chrono::system_clock::time_point now)
{
    ReceivedRequest r;
    r.method = raw.method;
    // Only the first '?' separates: "/p?a=b?c" has the path "/p" and the query "a=b?c". Without
    // one, the path is the whole target and the query is empty.
    const std::size_t question = raw.target.find('?');
    r.path = raw.target.substr(0, question);
    r.rawQuery = question == std::string::npos ? std::string() : raw.target.substr(question + 1);
    r.headers = raw.headers;
    r.body = raw.body;

    Findings findings(r);
    checkRoute(r, findings);

    // Collected apart from r.problems and then passed through fail(); written there directly, they
    // would leave the verdict at Valid.
    std::vector<std::string> escapeProblems;
    r.queryParams = parseQuery(r.rawQuery, escapeProblems);
    for (auto& problem : escapeProblems) findings.fail(Verdict::BadRequest, std::move(problem));
    checkQueryShape(r, findings);

    // Taken from the decoded pairs, so parseQuery must have run. An absent parameter stays empty
    // as an optional, which the checks tell apart from one sent with an empty value.
    const auto authorization = queryValue(r.queryParams, "authorization");
    const auto date = queryValue(r.queryParams, "date");
    const auto host = queryValue(r.queryParams, "host");
    checkDate(date, now, findings);
    checkHost(r, host, expectedHost, findings);
    checkAuthorization(authorization, date, host, credentials, findings);
    checkContentHeaders(r, findings);
    checkBody(r, credentials, findings);
    return r;
}

}  // namespace kelvora_standin
