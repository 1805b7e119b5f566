"""Creation and release of module objects."""
import os
import sys
import threading

import velto_ryn


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_client_release_gives_back_the_type_reference_and_the_runtime_threads():
    cls = velto_ryn.VeltoRynClient
    client = velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw")  # builds curl's globals once
    del client
    refs, threads = sys.getrefcount(cls), thread_count()
    clients = [velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw") for _ in range(3)]
    assert sys.getrefcount(cls) == refs + 3
    assert thread_count() > threads
    del clients
    assert sys.getrefcount(cls) == refs
    assert thread_count() == threads


def test_client_released_on_another_thread_reports_nothing(monkeypatch):
    cls = velto_ryn.VeltoRynClient
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = [velto_ryn.VeltoRynClient("http://127.0.0.1:9", "user", "pw")]
    refs = sys.getrefcount(cls)
    worker = threading.Thread(target=holder.clear)
    worker.start()
    worker.join()
    # Released there: the object gave its type reference back, and nothing
    # was reported as unraisable (a client is not bound to a thread).
    assert sys.getrefcount(cls) == refs - 1
    assert [(type(r.exc_value), str(r.exc_value)) for r in reports] == []


def test_freeing_a_client_sends_no_logout(platform):
    login = "/user-micro-services/v2/session/new"
    platform.script("POST", login, body='{"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"token":"t"}')
    platform.script("GET", "/user-micro-services/v2/users/me", body='{"userId":7,"userTypeId":2,'
                    '"userTypeDetails":{"userTypeId":2}}')
    user_type = velto_ryn.User
    refs = sys.getrefcount(user_type)
    client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
    client.connect()
    profile = client.get_user_profile()  # made by the module, not by a constructor
    assert sys.getrefcount(user_type) == refs + 1
    del client, profile
    assert sys.getrefcount(user_type) == refs
    assert [(r.method, r.target) for r in platform.requests()] == [
        ("POST", login), ("GET", "/user-micro-services/v2/users/me")]
