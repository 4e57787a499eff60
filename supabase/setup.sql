-- Ardun Cloud: the tables, row rules and server function of the hosted account.
--
-- Run this once in your project's SQL editor (or with psql as the database
-- owner). It is safe to run again: it creates what is missing and replaces the
-- rules and the function.
--
-- Every request of the app and of your other devices arrives through the REST
-- API as the role "authenticated" with the signed-in user in the request's
-- claims ("request.jwt.claims", its "sub"). Row-level security then lets each
-- user see and change only their own rows, and leave commands and remote
-- sessions only for devices of their own.

-- The roles the REST API switches to. A hosted project has them already.
do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin noinherit;
  end if;
end
$$;

-- The signed-in user's id, from the request's claims; null without a user.
create or replace function public.ardun_user() returns text
language sql stable
set search_path = ''
as $$
  select nullif(nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub', '')
$$;

-- ---------------------------------------------------------------- tables

create table if not exists public.profiles (
  id text primary key default public.ardun_user(),
  display_name text not null default '',
  phone text not null default '',
  country text not null default '',
  city text not null default '',
  marketing_opt_in boolean not null default false,
  consent jsonb not null default '{}'::jsonb,
  updated_at timestamptz not null default now()
);

create table if not exists public.devices (
  id text primary key,
  user_id text not null default public.ardun_user(),
  name text not null default '',
  platform text not null default '',
  app_version text not null default '',
  online boolean not null default false,
  last_seen timestamptz not null default now(),
  remote_enabled boolean not null default false,
  view_only boolean not null default false,
  unattended boolean not null default false,
  permissions jsonb not null default '{}'::jsonb,
  info jsonb not null default '{}'::jsonb,
  location jsonb not null default '{}'::jsonb
);
create index if not exists devices_user_id on public.devices (user_id);

-- A command is written by one of the user's devices for another of them; the
-- target device runs only the commands its own signed-in user issued.
create table if not exists public.commands (
  id text primary key default gen_random_uuid()::text,
  user_id text not null default public.ardun_user(),
  device_id text not null references public.devices (id) on delete cascade,
  kind text not null,
  payload jsonb not null default '{}'::jsonb,
  status text not null default 'pending',
  result jsonb,
  created_at timestamptz not null default now()
);
create index if not exists commands_pending on public.commands (device_id, status, created_at);

create table if not exists public.remote_sessions (
  id text primary key default gen_random_uuid()::text,
  user_id text not null default public.ardun_user(),
  device_id text not null references public.devices (id) on delete cascade,
  controller text not null default '',
  status text not null default 'offer',
  offer text not null default '',
  answer text not null default '',
  view_only boolean not null default false,
  reason text not null default '',
  created_at timestamptz not null default now()
);
create index if not exists remote_sessions_offers
  on public.remote_sessions (device_id, status, created_at);

create table if not exists public.usage_events (
  id bigint generated always as identity primary key,
  user_id text not null default public.ardun_user(),
  device_id text not null default '',
  event text not null,
  props jsonb not null default '{}'::jsonb,
  app_version text not null default '',
  created_at timestamptz not null default now()
);

create table if not exists public.crash_reports (
  id bigint generated always as identity primary key,
  user_id text not null default public.ardun_user(),
  device_id text not null default '',
  app_version text not null default '',
  message text not null default '',
  created_at timestamptz not null default now()
);

create table if not exists public.message_reports (
  id bigint generated always as identity primary key,
  user_id text not null default public.ardun_user(),
  device_id text not null default '',
  app_version text not null default '',
  conv text not null default '',
  message_id text not null default '',
  role text not null default '',
  content text not null default '',
  reason text not null default '',
  created_at timestamptz not null default now()
);

-- ---------------------------------------------------------------- access

-- Whether `device` is one of the signed-in user's devices. It reads the device
-- list with the rights of its owner, so the answer does not depend on what
-- the caller may read; it tells nothing about other users' devices.
create or replace function public.ardun_owns_device(device text) returns boolean
language sql stable security definer
set search_path = ''
as $$
  select exists (
    select 1 from public.devices d
    where d.id = device and d.user_id = public.ardun_user()
  )
$$;

revoke all on
  public.profiles, public.devices, public.commands, public.remote_sessions,
  public.usage_events, public.crash_reports, public.message_reports
  from anon, authenticated;
revoke all on function public.ardun_owns_device(text) from public;
grant usage on schema public to anon, authenticated;
grant execute on function public.ardun_user() to anon, authenticated;
grant execute on function public.ardun_owns_device(text) to authenticated;
grant select, insert, update, delete on
  public.profiles, public.devices, public.commands, public.remote_sessions
  to authenticated;
grant select, insert on public.usage_events, public.crash_reports, public.message_reports
  to authenticated;

alter table public.profiles enable row level security;
alter table public.devices enable row level security;
alter table public.commands enable row level security;
alter table public.remote_sessions enable row level security;
alter table public.usage_events enable row level security;
alter table public.crash_reports enable row level security;
alter table public.message_reports enable row level security;

drop policy if exists "own profile" on public.profiles;
create policy "own profile" on public.profiles for all to authenticated
  using (id = public.ardun_user())
  with check (id = public.ardun_user());

drop policy if exists "own devices" on public.devices;
create policy "own devices" on public.devices for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user());

-- Commands and remote sessions: the issuer's own rows, and only for the
-- issuer's own devices (on insert and on every update).
drop policy if exists "own commands" on public.commands;
create policy "own commands" on public.commands for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user() and public.ardun_owns_device(device_id));

drop policy if exists "own remote sessions" on public.remote_sessions;
create policy "own remote sessions" on public.remote_sessions for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user() and public.ardun_owns_device(device_id));

drop policy if exists "own usage events" on public.usage_events;
create policy "own usage events" on public.usage_events for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user());

drop policy if exists "own crash reports" on public.crash_reports;
create policy "own crash reports" on public.crash_reports for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user());

drop policy if exists "own message reports" on public.message_reports;
create policy "own message reports" on public.message_reports for all to authenticated
  using (user_id = public.ardun_user())
  with check (user_id = public.ardun_user());

-- ---------------------------------------------------------------- delete_my_account

-- Deletes the calling user's rows and, on a hosted project, the user's sign-in.
create or replace function public.delete_my_account() returns void
language plpgsql security definer
set search_path = ''
as $$
declare
  me text := public.ardun_user();
begin
  if me is null then
    raise exception 'sign in to delete your account' using errcode = '42501';
  end if;
  delete from public.commands where user_id = me;
  delete from public.remote_sessions where user_id = me;
  delete from public.devices where user_id = me;
  delete from public.usage_events where user_id = me;
  delete from public.crash_reports where user_id = me;
  delete from public.message_reports where user_id = me;
  delete from public.profiles where id = me;
  if to_regclass('auth.users') is not null then
    execute 'delete from auth.users where id::text = $1' using me;
  end if;
end
$$;

revoke all on function public.delete_my_account() from public;
grant execute on function public.delete_my_account() to authenticated;
