'''python-dbusmock template: systemd's service manager on a private bus, as far as the agent uses it.

Units are added with AddUnit(name, load_state, active_state, sub_state). ListUnitsByPatterns
filters them like the manager does (states against load, active and sub state; shell patterns
against the name). StartUnit, StopUnit and RestartUnit queue a job that ends with the result set
by SetJobResult(name, result) ("done" unless set; the result "" makes a job that never ends:
its removal is never announced). GetJobs() lists the jobs asked for as
(method, unit, mode), oldest first.

Two things are arranged so that a careless client fails here rather than on a real machine:
the JobRemoved signal of the job leaves before the method's reply (a client that subscribes
only after its call never sees it), and it is preceded by the removal of another job with a
different result (a client that takes the first JobRemoved it sees reads the wrong one).
'''
import fnmatch

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.units = {}
    mock.job_results = {}
    mock.next_job_id = 1
    mock.jobs = []
    mock.AddProperties(MAIN_IFACE, {'Version': '252'})


def _unit_path(name):
    escaped = ''.join(c if c.isalnum() else f'_{ord(c):02x}' for c in name)
    return dbus.ObjectPath(f'{MAIN_OBJ}/unit/{escaped}')


def _queue_job(mock, method, name, mode):
    name = str(name)
    mock.jobs.append((method, name, str(mode)))
    if name not in mock.units:
        raise dbus.exceptions.DBusException(f'Unit {name} not found.',
                                            name='org.freedesktop.systemd1.NoSuchUnit')
    other_id, job_id = mock.next_job_id, mock.next_job_id + 1
    mock.next_job_id += 2
    result = mock.job_results.get(name, 'done')
    other = 'failed' if result == 'done' else 'done'
    mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss',
                    [dbus.UInt32(other_id), dbus.ObjectPath(f'{MAIN_OBJ}/job/{other_id}'),
                     'other.service', other])
    path = dbus.ObjectPath(f'{MAIN_OBJ}/job/{job_id}')
    if not result:
        return path
    mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [dbus.UInt32(job_id), path, name, result])
    return path


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, mode):
    return _queue_job(self, 'StartUnit', name, mode)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, mode):
    return _queue_job(self, 'StopUnit', name, mode)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def RestartUnit(self, name, mode):
    return _queue_job(self, 'RestartUnit', name, mode)


@dbus.service.method(MAIN_IFACE, in_signature='asas', out_signature='a(ssssssouso)')
def ListUnitsByPatterns(self, states, patterns):
    rows = []
    for name, (load_state, active, sub) in self.units.items():
        if states and not {load_state, active, sub} & set(states):
            continue
        if patterns and not any(fnmatch.fnmatchcase(name, p) for p in patterns):
            continue
        rows.append((name, f'{name} stand-in', load_state, active, sub, '', _unit_path(name),
                     dbus.UInt32(0), '', dbus.ObjectPath('/')))
    return dbus.Array(rows, signature='(ssssssouso)')


@dbus.service.method(MOCK_IFACE, in_signature='ssss', out_signature='')
def AddUnit(self, name, load_state, active_state, sub_state):
    self.units[str(name)] = (str(load_state), str(active_state), str(sub_state))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sss)')
def GetJobs(self):
    return dbus.Array(self.jobs, signature='(sss)')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetJobResult(self, name, result):
    self.job_results[str(name)] = str(result)
