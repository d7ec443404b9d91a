// One open as the window's side sees it, apart from the form: the phases it goes through and
// the updates it tells, in order, with the decoder program replaced by one that misbehaves
// on purpose; the views kept and put back; the gestures held until it ends.
#include "OpeningSupport.h"

#include "open/Session.h"

#include <QImage>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// An open on two views of its own, and everything it told.
struct Watched {
    ui::ImageView original{nullptr, QSizeF(273, 193)}, work{nullptr, QSizeF(720, 553)};
    std::vector<std::string> told; // the updates, and the phase each came in
    std::vector<opening::Phase> phases;
    opening::Session session{
        original, work, [this](const opening::Update& u) {
            static const char* names[] = {"preview", "rows", "loaded", "failed"};
            told.push_back(names[u.index()]);
        }};

    // Runs the event loop until the open has ended and its held gestures have run, noting
    // each phase it passes through.
    void Wait() {
        phases.push_back(session.State());
        WaitUntil([&] {
            if (phases.back() != session.State())
                phases.push_back(session.State());
            return session.Settled();
        });
    }
};

using opening::Phase;

} // namespace

TEST(Session, PhasesAndUpdatesInOrder) {
    FormFixture fx; // the error report answered by the test
    const QString picture = AnyPicture(fx);
    struct Case {
        const char* mode; // the misbehaving decoder program's
        std::vector<std::string> told;
        std::vector<Phase> phases;
    };
    const Case cases[] = {
        {"preview-then-picture",
         {"preview", "loaded"},
         {Phase::Decoding, Phase::ShowingPreview, Phase::Idle}},
        {"rows-then-picture",
         {"rows", "loaded"},
         {Phase::Decoding, Phase::ShowingRows, Phase::Idle}},
        {"crash", {"failed"}, {Phase::Decoding, Phase::Idle}},
        {"rows-then-truncate",
         {"rows", "failed"},
         {Phase::Decoding, Phase::ShowingRows, Phase::Idle}},
    };
    // The decoder program itself may show the rows of so small a picture first, or not.
    {
        Watched w;
        w.session.Start(picture);
        w.Wait();
        ASSERT_FALSE(w.told.empty());
        EXPECT_EQ(w.told.back(), "loaded");
        EXPECT_EQ(w.phases.front(), Phase::Decoding);
        EXPECT_EQ(w.phases.back(), Phase::Idle);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto restore = UseDecoder(FakeDecoder(fx, c.mode));
        Watched w;
        w.session.Start(picture);
        w.Wait();
        EXPECT_EQ(w.told, c.told);
        EXPECT_EQ(w.phases, c.phases);
        EXPECT_EQ(fx.errors.size(), c.told.back() == "failed" ? 1 : 0);
        fx.errors.clear();
    }
}

TEST(Session, GesturesWaitForTheOpenAndViewsComeBackAfterAFailure) {
    FormFixture fx;
    const QString picture = AnyPicture(fx);
    Watched w;
    // Settled: a gesture runs at once.
    std::vector<int> ran;
    w.session.WhenSettled([&] { ran.push_back(0); });
    EXPECT_EQ(ran, std::vector<int>{0});

    // Under way: held, and run in order once it has ended, after its picture came.
    {
        const auto restore = UseDecoder(FakeDecoder(fx, "preview-then-picture"));
        w.session.Start(picture);
        w.session.WhenSettled([&] { ran.push_back(int(w.told.size())); });
        w.session.WhenSettled([&] { ran.push_back(-1); });
        EXPECT_FALSE(w.session.Settled());
        EXPECT_TRUE(w.session.Holding());
        w.Wait();
        EXPECT_EQ(ran, (std::vector<int>{0, 2, -1}));
    }

    // A failure after rows were shown: the views as they were before, the frame included.
    w.work.SetOutline(QRectF(10, 10, 100, 80), 5, 10, 0xFFFF0000);
    const QImage screenBefore = w.work.ScreenImage().copy();
    {
        const auto restore = UseDecoder(FakeDecoder(fx, "rows-then-truncate"));
        w.told.clear();
        w.session.Start(picture);
        w.Wait();
        EXPECT_EQ(w.told, (std::vector<std::string>{"rows", "failed"}));
    }
    EXPECT_EQ(w.work.ScreenImage(), screenBefore);

    // Abandoned: nothing more is told, and the held gesture runs on the picture as it was.
    {
        const auto restore = UseDecoder(FakeDecoder(fx, "slow"));
        w.told.clear();
        ran.clear();
        w.session.Start(picture);
        w.session.WhenSettled([&] { ran.push_back(1); });
        w.session.Abandon();
        EXPECT_TRUE(w.session.Settled());
        EXPECT_EQ(ran, std::vector<int>{1});
        WaitUntil([] { return false; }, 300);
        EXPECT_TRUE(w.told.empty());
    }
}
