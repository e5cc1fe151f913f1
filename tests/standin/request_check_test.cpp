// The checks the stand-in makes, fed whole requests without a network: a valid request and
// one mutation of it per check.

#include "request_check.h"
#include "signed_request.h"
#include "test_json.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvora_standin {
namespace {

using std::chrono::minutes;
using std::chrono::system_clock;

// Starts from a request that inspectRequest accepts, then damages one aspect at a time and
// compares the verdict and the wording of the problems. validRequest turns the signed client
// request into the raw form the checks take; resign swaps in a freshly signed target, and bodyWith
// edits the JSON body. A table of mutations drives these helpers, each row working on its own
// fresh request. One `now` is shared by signing, mutation and inspection, so time spent running a
// test cannot shift a date. Both sides use the default-constructed account below.
const Credentials kAccount;
// Serves as text for signing and for the target. Its path must stay the one written into the
// signing string by signedUrl.
const std::string kEndpoint = "http://127.0.0.1:8443/v2.1/tti";

RawHttpRequest validRequest(system_clock::time_point now)
{
    // Signed for the bare host name, while the Host header below also carries a port. The valid
    // case therefore also shows that the port does not take part in the host comparison.
    const CurlRequest signedRequest =
        serviceRequest(kEndpoint, "127.0.0.1", kAccount, "a red fox", 1024, 1024, now);
    RawHttpRequest raw;
    raw.method = "POST";
    // Drops scheme, host and port, leaving the path and query as they stand in an HTTP request
    // line.
    raw.target = signedRequest.url.substr(signedRequest.url.find("/v2.1/tti"));
    raw.headers = {{"Host", "127.0.0.1:8443"},
                   {"Accept", "*/*"},
                   {"Content-Type", "application/json"},
                   {"charset", "UTF-8"}};
    // Built from the same values as the signed request above; change the prompt or size in both
    // places.
    raw.body = requestBody(kAccount.appId, "a red fox", 1024, 1024);
    return raw;
}

// The result keeps the leading '?', so it can be appended straight to a path.
std::string queryFor(const std::string& url) { return url.substr(url.find('?')); }

// One row of the deviation table: how to damage a valid request and what inspection must then
// report.
struct Mutation {
    const char* name;
    // Receives the time later passed to inspectRequest, so a row can sign for a moment at an exact
    // distance from it.
    std::function<void(RawHttpRequest&, system_clock::time_point)> apply;
    Verdict verdict;
    // A fragment to look for inside the reported problems, not a whole message.
    const char* problemText;
};

// Parses the valid body, lets the caller edit the tree and serialises it again. The signature
// covers host, date and request line but not the body, so a request given this body needs no new
// signature.
std::string bodyWith(const std::function<void(Json::Value&)>& change)
{
    Json::Value root = parseJson(requestBody(kAccount.appId, "a red fox", 1024, 1024));
    change(root);
    return root.toStyledString();
}

// Replaces just the target. The Host header stays as it was, which lets a row sign for one host
// while the request names another.
void resign(RawHttpRequest& raw, const Credentials& credentials, const std::string& host,
            const std::string& date)
{
    raw.target = "/v2.1/tti" + queryFor(signedUrl(kEndpoint, host, credentials, date));
}

TEST(RequestCheck, ValidRequestPassesAndIsDecoded)
{
    const auto now = system_clock::now();
    const ReceivedRequest r = inspectRequest(validRequest(now), kAccount, "", now);
    EXPECT_EQ(r.verdict, Verdict::Valid);
    // The streamed text is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.path, "/v2.1/tti");
    // Fatal on mismatch, because the lines below index the three parameters.
    ASSERT_EQ(r.queryParams.size(), 3u);
    EXPECT_EQ(r.queryParams[0].first, "authorization");
    EXPECT_EQ(r.queryParams[1].first, "date");
    // Compared with the plain date text, so the parameters must arrive percent-decoded.
    EXPECT_EQ(r.queryParams[1].second, httpDate(now));
    EXPECT_EQ(r.queryParams[2], std::make_pair(std::string("host"), std::string("127.0.0.1")));
    EXPECT_EQ(r.prompt, "a red fox");
    EXPECT_EQ(r.width, 1024);
    EXPECT_EQ(r.height, 1024);
    EXPECT_EQ(r.bodyJson["parameter"]["chat"]["domain"].asString(), "general");
}

TEST(RequestCheck, EveryDeviationIsNamed)
{
    // Rows that shift the date or use another format sign that date properly, leaving the date
    // itself as the thing to refuse. Rows that edit the body leave the signature valid for the
    // same reason.
    const std::vector<Mutation> mutations = {
        {"GET", [](RawHttpRequest& r, auto) { r.method = "GET"; }, Verdict::NoRoute, "not POST"},
        {"other path", [](RawHttpRequest& r, auto) { r.target.replace(0, 9, "/v2/tti"); }, Verdict::NoRoute,
         "path is \"/v2/tti\""},
        {"stale date",
         [](RawHttpRequest& r, auto now) { resign(r, kAccount, "127.0.0.1", httpDate(now - minutes(6))); },
         Verdict::BadDate, "s away from now"},
        {"future date",
         [](RawHttpRequest& r, auto now) { resign(r, kAccount, "127.0.0.1", httpDate(now + minutes(6))); },
         Verdict::BadDate, "s away from now"},
        {"date in another format",
         [](RawHttpRequest& r, auto) { resign(r, kAccount, "127.0.0.1", "2024-12-17T09:28:00Z"); },
         Verdict::BadDate, "not an IMF-fixdate"},
        {"weekday not matching the date",
         [](RawHttpRequest& r, auto) { resign(r, kAccount, "127.0.0.1", "Wed, 17 Dec 2024 09:28:00 GMT"); },
         Verdict::BadDate, "not an IMF-fixdate"},
        {"no date",
         [](RawHttpRequest& r, auto) {
             // Cuts from "&date=" up to but not including "&host=", so the remaining two
             // parameters keep their order.
             const std::size_t d = r.target.find("&date=");
             r.target.erase(d, r.target.find("&host=") - d);
         },
         Verdict::BadDate, "no date query parameter"},
        {"wrong secret",
         [](RawHttpRequest& r, auto now) {
             // The date stays current and the key known, so the signature is the one thing that
             // differs.
             Credentials other = kAccount;
             other.secretKey = "not-the-secret";
             resign(r, other, "127.0.0.1", httpDate(now));
         },
         Verdict::BadSignature, "signature does not match"},
        {"unknown key",
         [](RawHttpRequest& r, auto now) {
             // The secret is unchanged, so the HMAC is computed with the right one and the refusal
             // has to come from the key's name.
             Credentials other = kAccount;
             other.apiKey = "someone-else";
             resign(r, other, "127.0.0.1", httpDate(now));
         },
         Verdict::BadSignature, "api_key \"someone-else\" is not known"},
        {"signed for another host",
         [](RawHttpRequest& r, auto now) { resign(r, kAccount, "tti-api.kelvora.com", httpDate(now)); },
         Verdict::BadSignature, "is not the Host header's host \"127.0.0.1\""},
        {"plus sign of base64 left unescaped",
         [](RawHttpRequest& r, auto) {
             // 14 is the length of "authorization=", so the plus lands at the very start of the
             // value. percentEncode would have written it as %2B.
             const std::size_t start = r.target.find("authorization=") + 14;
             r.target.replace(start, 0, "+");
         },
         Verdict::BadSignature, "authorization"},
        {"parameters out of order",
         [](RawHttpRequest& r, auto now) {
             const std::string date = percentEncode(httpDate(now));
             const std::string query = queryFor(signedUrl(kEndpoint, "127.0.0.1", kAccount, httpDate(now)));
             // Takes the text between the '?' and "&date=". In "?a=1&date=" the ampersand is at 4,
             // and a length of 3 yields "a=1".
             const std::string auth = query.substr(1, query.find("&date=") - 1);
             r.target = "/v2.1/tti?date=" + date + "&" + auth + "&host=127.0.0.1";
         },
         Verdict::BadRequest, "not [authorization, date, host] in this order"},
        {"extra parameter", [](RawHttpRequest& r, auto) { r.target += "&x=1"; }, Verdict::BadRequest,
         "[authorization, date, host, x]"},
        {"form content type",
         [](RawHttpRequest& r, auto) {
             // emplace does not overwrite an existing entry, so the old header is erased first.
             r.headers.erase("Content-Type");
             r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
         },
         Verdict::BadRequest, "Content-Type is [\"application/x-www-form-urlencoded\"]"},
        {"charset folded into Content-Type",
         [](RawHttpRequest& r, auto) {
             r.headers.erase("charset");
             r.headers.erase("Content-Type");
             r.headers.emplace("Content-Type", "application/json; charset=UTF-8");
         },
         Verdict::BadRequest, "charset header is []"},
        {"body not JSON", [](RawHttpRequest& r, auto) { r.body = "prompt=a red fox"; }, Verdict::BadRequest,
         "body is not JSON"},
        {"width as a string",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) { v["parameter"]["chat"]["width"] = "1024"; });
         },
         Verdict::BadRequest, "width is not a JSON integer"},
        {"width as a real number",
         [](RawHttpRequest& r, auto) {
             // A double is stored as a real and written with its decimal point, so the value is
             // whole but its JSON type is not integer.
             r.body = bodyWith([](Json::Value& v) { v["parameter"]["chat"]["width"] = 1024.0; });
         },
         Verdict::BadRequest, "width is not a JSON integer"},
        {"style member",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) { v["parameter"]["chat"]["style"] = "x"; });
         },
         Verdict::BadRequest, "body.parameter.chat.style is not expected"},
        {"image count",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) { v["parameter"]["chat"]["n"] = 1; });
         },
         Verdict::BadRequest, "body.parameter.chat.n is not expected"},
        {"other domain",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) { v["parameter"]["chat"]["domain"] = "art"; });
         },
         Verdict::BadRequest, "domain is not \"general\""},
        {"other app id",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) { v["header"]["app_id"] = "x"; });
         },
         Verdict::BadRequest, "app_id \"x\" is not the account's app id"},
        {"two messages",
         [](RawHttpRequest& r, auto) {
             r.body = bodyWith([](Json::Value& v) {
                 // Assigning to index 1 grows the array to two equal messages, each well formed,
                 // so the count is what gets refused.
                 v["payload"]["message"]["text"][1] = v["payload"]["message"]["text"][0];
             });
         },
         Verdict::BadRequest, "not an array of one object"},
        {"assistant role",
         [](RawHttpRequest& r, auto) {
             r.body =
                 bodyWith([](Json::Value& v) { v["payload"]["message"]["text"][0]["role"] = "assistant"; });
         },
         Verdict::BadRequest, "role is not \"user\""},
        {"user id in header",
         [](RawHttpRequest& r, auto) { r.body = bodyWith([](Json::Value& v) { v["header"]["uid"] = "1"; }); },
         Verdict::BadRequest, "body.header.uid is not expected"},
        {"unsupported size",
         [](RawHttpRequest& r, auto) { r.body = requestBody(kAccount.appId, "a red fox", 1000, 1000); },
         Verdict::UnsupportedSize, "image size 1000x1000 is not supported"},
        {"swapped size is fine only when offered",
         [](RawHttpRequest& r, auto) { r.body = requestBody(kAccount.appId, "a red fox", 360, 640); },
         Verdict::UnsupportedSize, "image size 360x640 is not supported"},
    };

    for (const auto& mutation : mutations) {
        SCOPED_TRACE(mutation.name);
        // Taken anew for each row, then used for signing, mutation and inspection alike.
        const auto now = system_clock::now();
        RawHttpRequest raw = validRequest(now);
        mutation.apply(raw, now);
        const ReceivedRequest r = inspectRequest(raw, kAccount, "", now);
        EXPECT_EQ(r.verdict, mutation.verdict);
        bool named = false;
        std::string all;
        for (const auto& problem : r.problems) {
            // One mutation may cause several problems, so a match in any of them is enough. The
            // verdict above must still be exact.
            named = named || problem.find(mutation.problemText) != std::string::npos;
            all += "\n  " + problem;
        }
        EXPECT_TRUE(named) << "no problem mentions '" << mutation.problemText << "'; problems:" << all;
    }
}

TEST(RequestCheck, ExpectedHostIsAcceptedBesideTheHostHeader)
{
    const auto now = system_clock::now();
    RawHttpRequest raw = validRequest(now);
    // The target is now signed for a name that the Host header does not carry. The two inspections
    // below differ in their third argument alone, so that argument decides between acceptance and
    // refusal.
    resign(raw, kAccount, "tti-api.kelvora.com", httpDate(now));
    EXPECT_EQ(inspectRequest(raw, kAccount, "tti-api.kelvora.com", now).verdict, Verdict::Valid);
    EXPECT_EQ(inspectRequest(raw, kAccount, "", now).verdict, Verdict::BadSignature);
}

TEST(RequestCheck, EverySupportedSizeAndNoOther)
{
    const int sizes[][2] = {{512, 512}, {640, 360}, {640, 480},  {640, 640},  {680, 512},
                            {512, 680}, {768, 768}, {720, 1280}, {1280, 720}, {1024, 1024}};
    for (const auto& s : sizes) EXPECT_TRUE(isSupportedSize(s[0], s[1])) << s[0] << "x" << s[1];
    // Width and height are not interchangeable: 640x360 is offered but its swap is not, whereas
    // 720x1280 and 1280x720 are both in the list.
    EXPECT_FALSE(isSupportedSize(360, 640));
    EXPECT_FALSE(isSupportedSize(1024, 768));
    EXPECT_FALSE(isSupportedSize(-1, -1));
    EXPECT_FALSE(isSupportedSize(0, 0));
}

}  // namespace
}  // namespace kelvora_standin
