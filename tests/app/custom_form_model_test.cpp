// The made-to-order form and plan models over a scripted server, store, file dialog and photo
// preparer; and photo preparation itself on photos made here.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "main_window/custom_form_model.h"
#include "manual_time.h"
#include "run.h"
#include "scripted_api.h"
#include "temp_folder.h"

namespace moxie::main_window {
namespace {

using domain::Category;
using domain::Group;
using services::ApiJson;
using services::HttpReply;
using testing::start;
using Strings = std::vector<std::string>;

using testing::ok;
using testing::ScriptedApi;

// Builds an error reply in the server's shape. With a field the reply also carries data.field,
// which tells the form where to show the message; without one there is no "data" key at all.
ApiJson refusal(const std::string& message, std::optional<std::string> field = std::nullopt) {
  ApiJson reply{{"code", 4001}, {"message", message}};
  if (field) reply["data"] = {{"field", *field}};
  return reply;
}

// The object store: the status of each upload in turn (204 when not told; 0 for an address the
// transport's rule refuses, which sends nothing), and what came.
class ScriptedStore final : public services::MultipartTransport {
 public:
  // Taken from the front, one for each upload, so {204, 403} lets the first photo through and
  // fails the second. While hold is set this list is left alone.
  std::vector<int> statuses;
  Strings uploaded;  // the photos' bytes
  Strings keys;      // the tickets' key fields
  // When set, the upload waits for it.
  std::optional<platform::Promise<int>> hold;

  QCoro::Task<int> post(std::string, std::vector<std::pair<std::string, std::string>> fields,
                        std::string bytes, std::string) override {
    // An address refusal is thrown before anything is recorded, so a test can tell it from an
    // upload that was sent and then failed.
    if (!statuses.empty() && statuses.front() == 0) {
      statuses.erase(statuses.begin());
      throw services::InsecureAddress();
    }
    // Recorded before the status is known, so a photo answered with 403 is in the list too. Tests
    // that retry clear the list first.
    uploaded.push_back(bytes);
    // Takes the first form field to be the ticket's key. The tickets made by the rig have just
    // that one field; at() throws if a post arrives with none.
    keys.push_back(fields.at(0).second);
    if (hold) co_return co_await hold->future();
    const int status = statuses.empty() ? 204 : statuses.front();
    if (!statuses.empty()) statuses.erase(statuses.begin());
    co_return status;
  }
};

struct Rig {
  // Members are destroyed in reverse order, so the form further down goes before the service,
  // uploader, store and clock it refers to. Keep new members that the form depends on above it.
  testing::ManualTime time;
  platform::Scope scope{time};
  ScriptedApi network;
  services::ApiClient api{network, "http://host", [] { return std::optional<std::string>("t"); }};
  services::CustomService service{api};
  ScriptedStore store;
  services::OssUploader uploader{store};
  // What the dialog gives next; none for a dialog that fails.
  std::optional<std::vector<PickedFile>> chosen = std::vector<PickedFile>{};
  // Counts on across submissions, so a retry shows which tickets are new: after three tickets for
  // the first press, the next one issued is key4.
  int ticketsIssued = 0;
  // Held in an optional so that a test can destroy the form while a submission is still waiting,
  // with the rest of the rig alive.
  std::optional<CustomFormModel> holder{
      std::in_place,
      CustomDeps{.service = service,
                 .uploader = uploader,
                 .pickPhotosFromDisk = [this]() -> QCoro::Task<std::vector<PickedFile>> {
                   // Thrown inside a coroutine, so the form meets it when it awaits the dialog.
                   if (!chosen) throw std::runtime_error("no dialog");
                   co_return *chosen;
                 },
                 // A file named "*.txt" is not a photo.
                 .prepPhotoInBackground = [](PickedFile file) -> QCoro::Task<PreparedPhoto> {
                   // The name alone decides the outcome here; no file is opened. The "jpeg:"
                   // prefix on the result shows later that the prepared bytes were uploaded, not
                   // the original ones.
                   if (file.name.ends_with(".txt")) throw PhotoPrepError();
                   if (file.name.starts_with("huge")) throw PhotoTooLarge();
                   co_return PreparedPhoto{"jpeg:" + file.name, {}};
                 }}};
  // Refers into the optional, so it dangles once holder is reset. After that a test may use the
  // future it kept, but not form.
  CustomFormModel& form = *holder;
  Strings progress;  // every progress text the form showed, in order

  Rig() {
    // Gives as many tickets as the body's count asks for, which makes the number of photos the
    // form still wants to upload visible in the key numbers.
    network.routes["POST /api/moxie/custom/upload-tickets"] = [this](const ApiJson& body) {
      ApiJson tickets = ApiJson::array();
      for (int i = 0; i < body["count"].get<int>(); ++i) {
        const std::string key = "key" + std::to_string(++ticketsIssued);
        tickets.push_back(
            {{"key", key}, {"url", "http://store/upload"}, {"fields", {{"key", key}}}});
      }
      return ok(tickets);
    };
    // Echoes name and species, so the request a test gets back shows what the form really sent,
    // for example the trimmed name.
    network.routes["POST /api/moxie/custom/requests"] = [](const ApiJson& body) {
      return ok(
          {{"id", 1}, {"name", body["name"]}, {"species", body["species"]}, {"status", "paid"}});
    };
    form.listen([this] {
      // The form may notify for changes other than progress; comparing with the last entry keeps
      // one line for each text in a row.
      if (form.progress() && (progress.empty() || progress.back() != *form.progress()))
        progress.push_back(*form.progress());
    });
  }
  // Waiting coroutines unwind here, while the members they refer to still exist.
  ~Rig() { scope.close(); }

  void choose(const Strings& names) {
    chosen = std::vector<PickedFile>{};
    for (const auto& name : names) chosen->push_back({name, "/photos/" + name});
  }
  // Overwrites chosen, so an empty list stands for a cancelled dialog. A test of a failing dialog
  // has to call form.addPhotos() itself, or this would put a list back.
  void addPhotos(const Strings& names) {
    choose(names);
    start(scope, form.addPhotos());
    time.runPending();
  }
  // For submissions that finish without outside help. One whose upload is held would fail the
  // settled check, so such a test starts form.submit() directly.
  std::optional<domain::CustomRequestInfo> submit() {
    auto result = start(scope, form.submit());
    time.runPending();
    EXPECT_TRUE(result.isSettled());
    return result.result();
  }
  Strings photoBytes() const {
    Strings bytes;
    for (const auto& photo : form.photos()) bytes.push_back(photo.bytes);
    return bytes;
  }
};

TEST(CustomForm, NameRulesDecideTheMainButton) {
  Rig rig;
  // With a photo in place the name is the one thing left to decide canSubmit().
  rig.addPhotos({"a.jpg"});
  struct Case {
    std::string name;
    bool canSubmit;
    std::optional<std::string> error;
  };
  // The limit counts characters, not bytes: the eight that pass take 24 bytes in UTF-8. A blank
  // name blocks the button without an error text, and spaces around a name do not harm it.
  for (const auto& c : {Case{"一二三四五六七八", true, std::nullopt},
                        Case{"一二三四五六七八九", false, "名字最多 8 个字"},
                        Case{"   ", false, std::nullopt}, Case{" 团子 ", true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    rig.form.setName(c.name);
    EXPECT_EQ(rig.form.canSubmit(), c.canSubmit);
    EXPECT_EQ(rig.form.nameError(), c.error);
  }
  // The last name set was a valid one, so the missing photo alone turns the button off.
  rig.form.removePhoto(0);
  EXPECT_FALSE(rig.form.canSubmit()) << "no photo";
}

TEST(CustomForm, OnlyOpenGroupsAndCategoriesCanBeChosen) {
  Rig rig;
  EXPECT_EQ(rig.form.category(), Category::cat);
  rig.form.setGroup(Group::people);
  rig.form.setCategory(Category::other);
  rig.form.setCategory(Category::girl);
  EXPECT_EQ(rig.form.category(), Category::cat);
  // Shows that the setter does work, so the refusals above are not just a setter that ignores
  // everything.
  rig.form.setCategory(Category::dog);
  EXPECT_EQ(rig.form.category(), Category::dog);
}

TEST(CustomForm, PhotosAreAddedUpToThreeAndBadFilesSaySo) {
  Rig rig;
  rig.addPhotos({"a.jpg"});
  // Five chosen with one held: two more are taken.
  rig.addPhotos({"b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"});
  EXPECT_EQ(rig.photoBytes(), (Strings{"jpeg:a.jpg", "jpeg:b.jpg", "jpeg:c.jpg"}));
  EXPECT_EQ(rig.form.error(), "最多 3 张照片");
  EXPECT_FALSE(rig.form.picking());
  rig.addPhotos({"g.jpg"});
  EXPECT_EQ(rig.form.error(), "最多 3 张照片") << "full: the dialog does not even open";

  // From a, b, c the first call leaves a, c; index 7 changes nothing; the last call removes c. One
  // photo remains, so there is room for two more.
  rig.form.removePhoto(1);
  rig.form.removePhoto(7);  // no such photo
  rig.form.removePhoto(1);
  // A file that is not a picture is named; the others are still added.
  rig.addPhotos({"notes.txt", "h.jpg"});
  EXPECT_EQ(rig.photoBytes(), (Strings{"jpeg:a.jpg", "jpeg:h.jpg"}));
  EXPECT_EQ(rig.form.error(), "无法读取图片：notes.txt");
  // One too large to prepare is called that, not unreadable.
  rig.addPhotos({"huge.png"});
  EXPECT_EQ(rig.form.error(), "图片太大，请换一张：huge.png");

  // Makes the dialog throw. The picking flag must be cleared on this path as well as on success.
  rig.chosen.reset();
  start(rig.scope, rig.form.addPhotos());
  rig.time.runPending();
  EXPECT_EQ(rig.form.error(), "无法读取所选文件");
  EXPECT_FALSE(rig.form.picking());
  rig.addPhotos({});
  EXPECT_EQ(rig.form.error(), std::nullopt) << "a cancelled dialog clears the error";
  // Neither the failed dialog nor the cancelled one has touched the photos already held.
  EXPECT_EQ(rig.form.photoCount(), 2);
}

TEST(CustomForm, ASubmissionUploadsEachPhotoThenCreatesTheRequest) {
  Rig rig;
  rig.addPhotos({"a.jpg", "b.jpg", "c.jpg"});
  rig.form.setCategory(Category::dog);
  rig.form.setName(" 团子 ");
  const auto request = rig.submit();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "团子");
  // The counter names the photo being uploaded, starting at 1, and a last text covers the creation
  // of the request.
  EXPECT_EQ(rig.progress, (Strings{"正在上传 1/3", "正在上传 2/3", "正在上传 3/3", "正在提交…"}));
  EXPECT_EQ(rig.store.uploaded, (Strings{"jpeg:a.jpg", "jpeg:b.jpg", "jpeg:c.jpg"}));
  EXPECT_EQ(rig.store.keys, (Strings{"key1", "key2", "key3"})) << "each photo with its own ticket";
  // The body has the trimmed name, and the keys stand in the order of the photos.
  EXPECT_EQ(
      rig.network.bodies.back(),
      (ApiJson{{"name", "团子"}, {"species", "dog"}, {"photo_keys", {"key1", "key2", "key3"}}}));
  EXPECT_FALSE(rig.form.submitting());
  EXPECT_EQ(rig.form.progress(), std::nullopt);
}

TEST(CustomForm, AFailedUploadStopsThereAndTheNextPressUploadsOnlyTheRest) {
  Rig rig;
  rig.addPhotos({"a.jpg", "b.jpg", "c.jpg"});
  rig.form.setName("团子");
  // The first photo goes up and the second is refused. The submission ends there, so the third is
  // never sent.
  rig.store.statuses = {204, 403};
  EXPECT_EQ(rig.submit(), std::nullopt);
  EXPECT_EQ(rig.form.error(), "第 2 张上传失败，请重试");
  const auto photos = rig.form.photos();
  EXPECT_EQ(photos[0].key, "key1");
  EXPECT_TRUE(photos[1].failed);
  EXPECT_EQ(photos[1].key, std::nullopt);
  EXPECT_FALSE(rig.form.submitting());
  EXPECT_TRUE(rig.form.canSubmit());

  rig.store.uploaded.clear();
  ASSERT_TRUE(rig.submit());
  EXPECT_EQ(rig.store.uploaded, (Strings{"jpeg:b.jpg", "jpeg:c.jpg"}));
  EXPECT_FALSE(rig.form.photos()[1].failed);
  // The first press was given key1 to key3, but only key1 was used and kept. The retry asks for
  // two tickets, not three, and gets key4 and key5; the unused key2 and key3 are dropped.
  EXPECT_EQ(rig.network.bodies.back()["photo_keys"], (ApiJson{"key1", "key4", "key5"}));
}

// A ticket address refused under an https base read "第 1 张上传失败，请重试", as if pressing
// again could help, and marked a photo that was never at fault.
TEST(CustomForm, ARefusedTicketAddressStopsWithItsOwnNoticeAndBlamesNoPhoto) {
  Rig rig;
  rig.addPhotos({"a.jpg", "b.jpg"});
  rig.form.setName("团子");
  // Zero makes the store throw InsecureAddress on the first photo instead of answering with a
  // status.
  rig.store.statuses = {0};
  EXPECT_EQ(rig.submit(), std::nullopt);
  EXPECT_EQ(rig.form.error(), "上传地址不安全，已停止上传");
  EXPECT_TRUE(rig.store.uploaded.empty());
  for (const auto& photo : rig.form.photos()) {
    EXPECT_FALSE(photo.failed);
    // With no key stored, both photos still count as not uploaded.
    EXPECT_EQ(photo.key, std::nullopt);
  }
  EXPECT_FALSE(rig.form.submitting());
  EXPECT_EQ(rig.network.bodies.size(), 1u) << "tickets asked for, no request made";
}

TEST(CustomForm, RefusalsShowAtTheirFieldAndRefusedKeysAreUploadedAgain) {
  Rig rig;
  rig.addPhotos({"a.jpg", "b.jpg"});
  rig.form.setName("团子");
  // The route below captures this by reference, so changing it between submissions changes the
  // refusal without setting the route again.
  std::optional<std::string> field;
  rig.network.routes["POST /api/moxie/custom/requests"] = [&](const ApiJson&) {
    return refusal("不行", field);
  };
  struct Case {
    std::optional<std::string> field;
    std::optional<std::string> nameError, speciesError, error;
    bool keysKept;
  };
  // All cases run on the same form, so each also checks that the error of the case before is gone.
  // The photo_keys case must stay last: the upload count after the loop relies on the keys having
  // just been dropped.
  for (const auto& c : {Case{"name", "不行", std::nullopt, std::nullopt, true},
                        Case{"species", std::nullopt, "不行", std::nullopt, true},
                        Case{"other", std::nullopt, std::nullopt, "不行", true},
                        Case{std::nullopt, std::nullopt, std::nullopt, "不行", true},
                        Case{"photo_keys", std::nullopt, std::nullopt, "不行", false}}) {
    SCOPED_TRACE(c.field.value_or("none"));
    field = c.field;
    rig.store.uploaded.clear();
    EXPECT_EQ(rig.submit(), std::nullopt);
    EXPECT_EQ(rig.form.nameError(), c.nameError);
    EXPECT_EQ(rig.form.speciesError(), c.speciesError);
    EXPECT_EQ(rig.form.error(), c.error);
    EXPECT_EQ(rig.form.photos()[0].key.has_value(), c.keysKept);
    EXPECT_FALSE(rig.form.submitting());
  }
  // After the keys were refused, everything goes up again.
  rig.network.routes["POST /api/moxie/custom/requests"] = [](const ApiJson& body) {
    return ok({{"id", 2}, {"name", body["name"]}, {"species", "cat"}, {"status", "paid"}});
  };
  rig.store.uploaded.clear();
  EXPECT_TRUE(rig.submit());
  EXPECT_EQ(rig.store.uploaded.size(), 2u);

  // The name's error goes as soon as the name changes.
  field = "name";
  rig.network.routes["POST /api/moxie/custom/requests"] = [&](const ApiJson&) {
    return refusal("不行", field);
  };
  rig.submit();
  rig.form.setName("团团");
  EXPECT_EQ(rig.form.nameError(), std::nullopt);
}

// Back from the plans, pressing 下一步 again must not order a second pet.
TEST(CustomForm, AMadeRequestIsNotMadeTwice) {
  Rig rig;
  rig.addPhotos({"a.jpg"});
  rig.form.setName("团子");
  const auto first = rig.submit();
  // Nothing changed since the first press, so the form hands back the request it already has and
  // sends nothing.
  const auto again = rig.submit();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*again, *first);
  const auto creates = [&] {
    return std::count(rig.network.calls.begin(), rig.network.calls.end(),
                      "POST /api/moxie/custom/requests");
  };
  EXPECT_EQ(creates(), 1);
  rig.form.setName("团团");
  EXPECT_TRUE(rig.submit());
  EXPECT_EQ(creates(), 2) << "a changed form is a new order";
}

TEST(CustomForm, TooFewTicketsFailBeforeAnyUpload) {
  Rig rig;
  rig.addPhotos({"a.jpg", "b.jpg", "c.jpg"});
  rig.form.setName("团子");
  // Two tickets for three photos. The number has to be checked before the first upload, or two
  // photos would be sent for a submission that cannot be completed.
  rig.network.routes["POST /api/moxie/custom/upload-tickets"] = [](const ApiJson&) {
    return ok({{{"key", "k1"}, {"url", "http://s"}, {"fields", ApiJson::object()}},
               {{"key", "k2"}, {"url", "http://s"}, {"fields", ApiJson::object()}}});
  };
  EXPECT_EQ(rig.submit(), std::nullopt);
  EXPECT_EQ(rig.form.error(), "服务暂时不可用，请稍后再试");
  EXPECT_TRUE(rig.store.uploaded.empty());
  // The failure is not final: photos and name are still there and the button can be pressed again.
  EXPECT_TRUE(rig.form.canSubmit());
}

TEST(CustomForm, AFormClosedMidSubmissionIsLeftAlone) {
  Rig rig;
  rig.addPhotos({"a.jpg"});
  rig.form.setName("团子");
  // The upload waits on this promise, which keeps the submission halfway until the test resolves
  // it.
  platform::Promise<int> held(rig.scope);
  rig.store.hold = held;
  auto submitted = start(rig.scope, rig.form.submit());
  rig.time.runPending();
  ASSERT_TRUE(rig.form.submitting());
  rig.holder.reset();
  // The upload itself succeeds, so the missing form is the one reason for the submission to stop.
  // It must notice that before touching any member of the model.
  held.resolve(204);
  rig.time.runPending();
  ASSERT_TRUE(submitted.isSettled());
  EXPECT_EQ(submitted.result(), std::nullopt);
  EXPECT_EQ(rig.network.calls.back(), "POST /api/moxie/custom/upload-tickets")
      << "nothing is created for a form that is gone";
}

// ---- Plans ----

struct PlanRig {
  testing::ManualTime time;
  platform::Scope scope{time};
  ScriptedApi network;
  services::ApiClient api{network, "http://host", [] { return std::optional<std::string>("t"); }};
  services::CustomService service{api};
  ~PlanRig() { scope.close(); }
  // Replaces the earlier answer, so a test can load once with a list and then again with a
  // refusal.
  void plans(ApiJson reply) {
    network.routes["GET /api/moxie/custom/plans"] = [reply](const ApiJson&) { return reply; };
  }
  void load(PlanModel& model) {
    start(scope, model.load());
    time.runPending();
  }
};

ApiJson planList(const Strings& codes) {
  ApiJson list = ApiJson::array();
  for (const auto& code : codes) list.push_back({{"code", code}, {"name", "版本" + code}});
  return ok(list);
}

TEST(PlanModel, TheRequestsPlanIsPreselectedWhenOfferedElseTheFirst) {
  struct Case {
    std::optional<std::string> requestPlan;
    Strings offered;
    std::optional<std::string> selected;
  };
  // In order: the request's plan is offered; it is no longer offered, so the first is taken; the
  // request has none; and nothing is offered, which gives no selection but is not an error.
  for (const auto& c :
       {Case{"pro", {"standard", "pro"}, "pro"}, Case{"gone", {"standard", "pro"}, "standard"},
        Case{std::nullopt, {"standard"}, "standard"}, Case{"pro", {}, std::nullopt}}) {
    SCOPED_TRACE(c.requestPlan.value_or("none"));
    PlanRig rig;
    rig.plans(planList(c.offered));
    PlanModel model(rig.service, {.id = 1, .name = "团子", .planCode = c.requestPlan});
    rig.load(model);
    EXPECT_EQ(model.selectedCode(), c.selected);
    EXPECT_FALSE(model.loading());
    EXPECT_EQ(model.error(), std::nullopt);
  }
}

TEST(PlanModel, AChoiceSurvivesAReloadAndAFailureKeepsTheList) {
  PlanRig rig;
  rig.plans(planList({"standard", "pro"}));
  // This request has no plan, so loading would select "standard" by default. That makes "pro"
  // after the reload proof that the user's choice wins over the default.
  PlanModel model(rig.service, {.id = 1, .name = "团子"});
  rig.load(model);
  model.select("pro");
  EXPECT_EQ(model.selected()->name, "版本pro");
  rig.load(model);
  EXPECT_EQ(model.selectedCode(), "pro");
  rig.plans(refusal("套餐暂不可用"));
  rig.load(model);
  EXPECT_EQ(model.error(), "套餐暂不可用");
  EXPECT_EQ(model.plans().size(), 2u);
  EXPECT_FALSE(model.loading());
}

// Scenario: picking 精致定制 stored 标准定制: 创建宠物 sent nothing. It confirms the request with
// the plan chosen; a refusal keeps the screen with its message.
TEST(PlanModel, CreateConfirmsTheChosenPlanAndAFailureStaysOnTheScreen) {
  PlanRig rig;
  rig.plans(planList({"standard", "pro"}));
  PlanModel model(rig.service, {.id = 7, .name = "团子"});
  rig.load(model);
  model.select("pro");
  ApiJson sent;
  // The 7 in the path is the request's id. The body is kept by reference so it can be checked
  // after the call.
  rig.network.routes["POST /api/moxie/custom/requests/7/confirm"] = [&](const ApiJson& body) {
    sent = body;
    return refusal("这个定制已选好套餐");
  };
  auto refused = start(rig.scope, model.create());
  rig.time.runPending();
  ASSERT_TRUE(refused.isSettled());
  EXPECT_FALSE(refused.result());
  EXPECT_EQ(model.error(), "这个定制已选好套餐");
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(sent, (ApiJson{{"plan_code", "pro"}}));

  rig.network.routes["POST /api/moxie/custom/requests/7/confirm"] = [](const ApiJson&) {
    return ok({{"id", 7},
               {"name", "团子"},
               {"species", "cat"},
               {"status", "paid"},
               {"plan_code", "pro"},
               {"plan_name", "精致定制"}});
  };
  auto created = start(rig.scope, model.create());
  rig.time.runPending();
  ASSERT_TRUE(created.isSettled());
  EXPECT_TRUE(created.result());
  // The name comes from the server's reply, not from the offered list, where the same plan is
  // called "版本pro".
  EXPECT_EQ(model.request().planName, "精致定制");
  EXPECT_EQ(model.error(), std::nullopt);
}

// ---- Photo preparation ----

std::string encoded(const QImage& image, const char* format,
                    QImageIOHandler::Transformations transformation = {}) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  // For a JPEG this is stored as orientation metadata and the pixels stay as they are, which is
  // what a reader must then undo.
  writer.setTransformation(transformation);
  EXPECT_TRUE(writer.write(image));
  return bytes.toStdString();
}

QImage decoded(const std::string& bytes) {
  QImage image;
  // The format is fixed, so anything other than a JPEG gives a null image and fails the caller's
  // size check.
  image.loadFromData(QByteArray::fromStdString(bytes), "jpeg");
  return image;
}

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in without a branch. This is the CRC-32 that PNG chunks use.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A PNG whose header claims `side` × `side` pixels, with no picture behind it.
std::string pngHeaderOnly(uint32_t side) {
  // The last five bytes contain zeros, so their length is given explicitly; a plain literal would
  // end at the first one. Two sizes of four bytes and these five make the 13 written as the
  // chunk's length.
  const std::string header =
      "IHDR" + bigEndian(side) + bigEndian(side) + std::string("\x08\x06\0\0\0", 5);
  const std::string data = "IDAT" + std::string(8, 'x');
  // A chunk's length counts its data alone, while its checksum covers the type name and the data.
  // Both must be right, or a reader could refuse the file for being damaged instead of for its
  // size.
  return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13) + header + bigEndian(crc32(header)) +
         bigEndian(8) + data + bigEndian(crc32(data)) + bigEndian(0) + "IEND" +
         bigEndian(crc32("IEND"));
}

TEST(PhotoPrep, PhotosComeOutUprightNoLargerThan2048AndOverWhite) {
  // A wide photo stored sideways, as a phone does: orientation 6 turns it upright, the red left
  // half on top.
  QImage sideways(400, 200, QImage::Format_RGB32);
  sideways.fill(Qt::blue);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) sideways.setPixelColor(x, y, Qt::red);
  const QImage upright =
      decoded(prepPhoto(encoded(sideways, "jpeg", QImageIOHandler::TransformationRotate90)));
  ASSERT_EQ(upright.size(), QSize(200, 400));
  // JPEG is lossy, so colours are compared with a threshold and sampled well away from the edge
  // between the halves.
  EXPECT_GT(upright.pixelColor(100, 20).red(), 200);
  EXPECT_GT(upright.pixelColor(100, 380).blue(), 200);

  QImage large(4000, 3000, QImage::Format_RGB32);
  large.fill(QColor(30, 160, 90));
  const std::string prepared = prepPhoto(encoded(large, "jpeg"));
  // The longer side sets the scale: 2048 / 4000 = 0.512, and 3000 × 0.512 = 1536.
  EXPECT_EQ(decoded(prepared).size(), QSize(2048, 1536));
  EXPECT_TRUE(prepared.starts_with("\xff\xd8\xff"));

  QImage clear(64, 64, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  const QImage flat = decoded(prepPhoto(encoded(clear, "png")));
  ASSERT_EQ(flat.size(), QSize(64, 64));
  EXPECT_GT(flat.pixelColor(32, 32).lightness(), 245) << "transparency becomes white, not black";

  const auto withPreview = prepPhotoWithPreview(encoded(large, "jpeg"));
  EXPECT_EQ(withPreview.preview.size(), QSize(kPreviewSide, kPreviewSide));
}

// Qt's readers refuse more than 128 MB by default, about 32 Mpx: many phones take more.
TEST(PhotoPrep, APhotoOfMoreThan32MegapixelsIsPrepared) {
  // Must come before the decoding: 7000 × 5000 pixels at four bytes are about 133 MB, just over
  // Qt's default limit.
  allowPhotoSizedImages();
  QImage large(7000, 5000, QImage::Format_RGB32);
  large.fill(QColor(200, 120, 60));
  // 5000 × 2048 / 7000 is 1462.86, rounded to 1463.
  EXPECT_EQ(decoded(prepPhoto(encoded(large, "jpeg"))).size(), QSize(2048, 1463));
}

// A sliver of a picture scaled to cover the preview's square became 409600 × 200 first.
TEST(PhotoPrepDeathTest, AnOddlyShapedPhotoCostsLittleMemory) {
  QImage sliver(2048, 1, QImage::Format_RGB32);
  sliver.fill(Qt::gray);
  const std::string png = encoded(sliver, "png");
  // Runs in a child process, which reports both checks through its exit code. ru_maxrss is a peak,
  // in kilobytes on Linux, so a large buffer shows even after it is freed; 409600 × 200 at four
  // bytes would be over 300 MB.
  EXPECT_EXIT(
      {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto prepared = prepPhotoWithPreview(png);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
        std::exit(
            prepared.preview.size() == QSize(kPreviewSide, kPreviewSide) && grownMb < 100 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Scenario: a valid 12000 × 9000 phone photo (108 Mpx) was refused as "无法读取图片". It is decoded
// straight to the size it is prepared at, never held whole (432 MB as RGB).
TEST(PhotoPrepDeathTest, A108MegapixelPhotoIsPreparedWithoutHoldingItWhole) {
  allowPhotoSizedImages();
  std::string jpeg;
  {
    // One byte per pixel keeps the source at 108 MB, and the block frees it before the measurement
    // starts.
    QImage huge(12000, 9000, QImage::Format_Grayscale8);
    huge.fill(140);
    jpeg = encoded(huge, "jpeg");
  }
  EXPECT_EXIT(
      {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto prepared = prepPhoto(jpeg);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
        std::exit(decoded(prepared).size() == QSize(2048, 1536) && grownMb < 150 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PhotoPrep, WhatIsNotAPhotoOrClaimsTooManyPixelsIsRefused) {
  for (const std::string& bytes :
       {std::string("not an image at all"), std::string(), pngHeaderOnly(30000)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_THROW(prepPhoto(bytes), PhotoPrepError);
  }
  // A picture no scaled decode can make small enough says so.
  EXPECT_THROW(prepPhoto(pngHeaderOnly(30000)), PhotoTooLarge);
  // The same header at a modest size is read as far as its missing picture.
  QImageReader reader;
  QByteArray small = QByteArray::fromStdString(pngHeaderOnly(20));
  QBuffer buffer(&small);
  reader.setDevice(&buffer);
  EXPECT_EQ(reader.size(), QSize(20, 20)) << "the fixture's header is well-formed";
}

TEST(PhotoPrep, OnlyRegularFilesOfBoundedSizeAreRead) {
  testing::TempFolder dir;
  const auto photo = dir / "a.jpg";
  testing::writeText(photo, "bytes");
  EXPECT_EQ(readPhotoFile(photo), "bytes");
  EXPECT_THROW(readPhotoFile(dir / "gone.jpg"), PhotoPrepError);
  EXPECT_THROW(readPhotoFile(dir.path()), PhotoPrepError);
  const auto fifo = dir / "fifo.jpg";
  // Opening a FIFO for reading normally blocks until someone writes, so a mistake here would show
  // as a test that hangs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(readPhotoFile(fifo), PhotoPrepError) << "refused without waiting for a writer";
  // The link leads to a device that never reaches an end; reading until the end of the file would
  // not stop.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  EXPECT_THROW(readPhotoFile(dir / "zero.jpg"), PhotoPrepError);
  const auto huge = dir / "huge.jpg";
  testing::writeText(huge, "");
  // One byte over the limit, set through the file's size, so the test need not write that much
  // data.
  std::filesystem::resize_file(huge, kMaxPhotoFileBytes + 1);
  EXPECT_THROW(readPhotoFile(huge), PhotoPrepError);
}

}  // namespace
}  // namespace moxie::main_window
