#pragma once

#include "FerrolinkKit/TransferSession.h"
#include "FerrolinkKit/tests/support/FakeTransferSession.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Makes the sessions of a browser or queue under test: FakeTransferSessions over one shared
// tree, so that every session sees the same server. Like the real factory it refuses a site
// that is not valid with invalidSite("host and username are required") and answers an FTP
// site with the FTPSession placeholder. maker() stays usable after the factory object is gone.
class FakeSessionFactory {
public:
    using Configure = std::function<void(FakeTransferSession &)>;

    explicit FakeSessionFactory(std::shared_ptr<FakeRemoteTree> tree = {});

    TransferSessionMaker maker() const;

    std::shared_ptr<FakeRemoteTree> tree() const;

    // Applied to the next fake made (first in first out), before the code under test sees it.
    void configureNext(Configure configure);
    // Applied to every fake made, before configureNext's.
    void configureEach(Configure configure);
    // The next make throws this instead of making a session.
    void failNextMake(TransferError error);

    // Every fake made, oldest first, and how many makes were asked for (refused ones too).
    QList<std::shared_ptr<FakeTransferSession>> sessions() const;
    std::shared_ptr<FakeTransferSession> lastSession() const;
    int makeCount() const;

private:
    struct State {
        std::shared_ptr<FakeRemoteTree> tree;
        std::deque<Configure> next;
        Configure each;
        std::deque<TransferError> failures;
        QList<std::shared_ptr<FakeTransferSession>> made;
        int makes = 0;
    };
    std::shared_ptr<State> m_state;
};
