// Work that must not hold a window's thread (service commands that may wait for a person
// to authenticate, camera tests): it runs on Qt's global pool and its result comes back
// on the receiver's thread. The work is given no pointer to the receiver; when the
// receiver goes away first, its watcher goes with it and the result is dropped, while the
// work finishes unseen (the application waits for the pool when it ends).
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent>

#include <functional>
#include <utility>

template <typename T>
void runInBackground(QObject* receiver, std::function<T()> work, std::function<void(T)> done) {
  auto* watcher = new QFutureWatcher<T>(receiver);
  QObject::connect(watcher, &QFutureWatcherBase::finished, receiver, [watcher, done]() {
    T result = watcher->result();
    watcher->deleteLater();
    done(std::move(result));
  });
  watcher->setFuture(QtConcurrent::run(std::move(work)));
}
